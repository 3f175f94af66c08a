// Lookaside lists over the kernel's own record, driven as the image's
// inline code drives them: pop, else the record's allocate routine; push
// while the list is short of its depth, else the record's free routine.
#include "emu/image/kernel_lookaside.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "emu/testing.h"

namespace {

using emu::image::KernelLookaside;

class KernelLookasideTest : public emu::EmuTest {
protected:
    void SetUp() override {
        emu::HostCall call(machine);
        emu::image::initializeKernelLookaside(&list, nullptr, nullptr, 0, 64, machine.expectedPoolTag(), 0);
    }
    void TearDown() override {
        {
            emu::HostCall call(machine);
            emu::image::deleteKernelLookaside(&list);
        }
        emu::EmuTest::TearDown();
    }

    void* Allocate() {
        emu::HostCall call(machine);
        void* entry = emu::image::popEntrySList(&list.listHead);
        return entry != nullptr ? entry : list.allocate(NonPagedPool, list.size, list.tag);
    }
    void Free(void* entry) {
        emu::HostCall call(machine);
        if (list.listHead.depth >= list.depth)
            list.free(entry);
        else
            emu::image::pushEntrySList(&list.listHead, static_cast<SINGLE_LIST_ENTRY*>(entry));
    }

    KernelLookaside list{};
};

TEST_F(KernelLookasideTest, EntriesFreedToTheListComeBackAndTheRestGoToThePool) {
    EXPECT_EQ(list.depth, 4) << "depth 0 asks for the kernel's minimum";
    std::set<void*> first;
    for (int i = 0; i < 6; i++)
        first.insert(Allocate());
    EXPECT_EQ(first.size(), 6u);
    for (void* e : first)
        Free(e);
    EXPECT_EQ(list.listHead.depth, 4);
    std::vector<void*> again;
    for (int i = 0; i < 4; i++) {
        again.push_back(Allocate());
        EXPECT_TRUE(first.count(again.back())) << "not one of the entries freed to the list";
    }
    EXPECT_EQ(list.listHead.depth, 0);
    // Held entries would be the teardown's leak.
    for (void* e : again)
        Free(e);
}

TEST_F(KernelLookasideTest, AnEntryFreedTwiceIsRecorded) {
    void* e = Allocate();
    Free(e);
    Free(e);
    auto violations = takeViolations();
    ASSERT_EQ(violations.size(), 1u);
    EXPECT_EQ(violations[0].rule, emu::Rule::FreeUnknown);
    EXPECT_EQ(list.listHead.depth, 1) << "the second free must not link the entry in twice";
}

}  // namespace

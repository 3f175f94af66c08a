// Multicast reception as a protocol sees it: the controller has no per-list
// hash programming, so once a multicast list has been set every multicast
// frame is indicated, in the list or not, and the protocols filter them.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "tests/driver/oid_fixture.h"
#include "tests/support/live_adapter.h"

namespace {

using gbe8::test::LiveAdapterTest;
using gbe8::test::U32;
using Bytes = std::vector<std::uint8_t>;

const Bytes kListed = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
const Bytes kUnlisted = {0x01, 0x00, 0x5E, 0x7F, 0x00, 0x02};

class MulticastTest : public LiveAdapterTest {
protected:
    // A frame from the partner to `destination`, its payload marked with `tag`.
    Bytes To(const Bytes& destination, std::uint32_t tag) {
        Bytes f = FrameToAdapter(tag);
        std::memcpy(f.data(), destination.data(), destination.size());
        return f;
    }
    // Tags of the frames indicated for these injections.
    std::vector<std::uint32_t> Indicated(const std::vector<Bytes>& frames) {
        std::size_t before = binding().receives().size();
        for (const Bytes& f : frames) {
            EXPECT_TRUE(partner->inject(f));
        }
        Run(1);
        std::vector<std::uint32_t> tags;
        auto all = binding().receives();
        for (std::size_t i = before; i < all.size(); i++) {
            tags.push_back(TagOf(all[i].bytes));
        }
        return tags;
    }
};

// With or without the multicast bit in the filter: the accept bits of the
// receive configuration are always on, and the list opens the whole hash.
TEST_F(MulticastTest, OnceAListIsSetEveryMulticastFrameIsIndicated) {
    BringUp();
    std::uint32_t tag = 1;
    for (ULONG filter : {0x0Bu, 0x09u}) {
        SCOPED_TRACE(filter);
        ASSERT_EQ(binding().set(OID_GEN_CURRENT_PACKET_FILTER, U32(filter)).status, NDIS_STATUS_SUCCESS);
        ASSERT_EQ(binding().set(OID_802_3_MULTICAST_LIST, kListed).status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(Indicated({To(kListed, tag), To(kUnlisted, tag + 1)}),
                  (std::vector<std::uint32_t>{tag, tag + 1}));
        tag += 2;
    }
}

}  // namespace

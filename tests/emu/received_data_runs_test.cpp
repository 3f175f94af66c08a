// Where a received NET_BUFFER's data starts and ends among its MDLs: the
// stack side records exactly its bytes, and while it holds the list a change
// to the first or last of them shows and a change next to them does not,
// whether the data fills its MDL to the end, runs one byte into the next,
// or starts in the second. The two MDLs describe memory apart from each
// other, so a read that runs past the end of the first finds other bytes.
#include "emu/frames.h"
#include "rule_case.h"

namespace emu::test {
namespace {

constexpr ULONG kFirstMdl = 30;
constexpr std::size_t kSecondAt = 100;  // where in the buffer the second MDL's memory lies
constexpr std::uint8_t kBetween = 0xEE;  // what lies between them

struct RunCase {
    const char* name;
    ULONG dataOffset;
    ULONG dataLength;
};
void PrintTo(const RunCase& c, std::ostream* os) {
    *os << c.name;
}

const RunCase kRuns[] = {
    {"FillsItsMdl", 10, kFirstMdl - 10},
    {"OneByteIntoTheNext", 10, kFirstMdl - 10 + 1},
    {"StartsAtTheSecond", kFirstMdl, 20},
    {"StartsInsideTheSecond", kFirstMdl + 5, 20},
};

enum class Touch { FirstByte, LastByte, ByteBefore };
struct Changed {
    Touch touch;
    bool seen;
};
const Changed kChanges[] = {{Touch::FirstByte, true}, {Touch::LastByte, true}, {Touch::ByteBefore, false}};
const char* const kTouchNames[] = {"FirstByte", "LastByte", "ByteBefore"};
void PrintTo(const Changed& c, std::ostream* os) {
    *os << kTouchNames[int(c.touch)];
}

class ReceivedDataRunTest : public PlatformTest, public ::testing::WithParamInterface<std::tuple<RunCase, Changed>> {};

TEST_P(ReceivedDataRunTest, TheDataIsReadAndComparedExactlyWhereItLies) {
    const auto& [run, change] = GetParam();
    Binding& b = running();
    b.setReceivePolicy(ReceivePolicy::hold());
    const std::vector<std::uint8_t> frame = bytesOf(60);
    RxKit kit;
    std::vector<std::uint8_t*> at(frame.size());  // where each byte of the frame lies
    {
        HostCall call(machine);
        kit.make(b.handle(), frame);
        auto* va = static_cast<std::uint8_t*>(kit.va);
        std::memset(va + kFirstMdl, kBetween, kSecondAt - kFirstMdl);
        std::memcpy(va + kSecondAt, frame.data() + kFirstMdl, frame.size() - kFirstMdl);
        for (std::size_t i = 0; i < frame.size(); ++i)
            at[i] = i < kFirstMdl ? va + i : va + kSecondAt + (i - kFirstMdl);
        kit.mdls[0]->ByteCount = kFirstMdl;
        kit.mdls.push_back(NdisAllocateMdl(kit.handle, va + kSecondAt, UINT(frame.size() - kFirstMdl)));
        kit.mdls[0]->Next = kit.mdls[1];
        PNET_BUFFER nb = kit.lists[0]->FirstNetBuffer;
        nb->DataOffset = run.dataOffset;
        nb->DataLength = run.dataLength;
        locateCurrentMdl(nb);
        NdisMIndicateReceiveNetBufferLists(b.handle(), kit.chain(), 0, 1, 0);
        const auto first = frame.begin() + run.dataOffset;
        ASSERT_EQ(b.receives().at(0).bytes, std::vector<std::uint8_t>(first, first + run.dataLength));
        const std::size_t touched = change.touch == Touch::FirstByte  ? run.dataOffset
                                    : change.touch == Touch::LastByte ? run.dataOffset + run.dataLength - 1
                                                                      : run.dataOffset - 1;
        *at[touched] ^= 0x01;
    }
    b.returnHeld();
    if (change.seen)
        expectOnly(Rule::ReceiveListChanged);
    expectClean();
    HostCall call(machine);
    kit.mdls[0]->Next = nullptr;
    kit.destroy();
    b.halt();
}

std::string caseName(const ::testing::TestParamInfo<std::tuple<RunCase, Changed>>& info) {
    return std::string(std::get<0>(info.param).name) + kTouchNames[int(std::get<1>(info.param).touch)];
}

INSTANTIATE_TEST_SUITE_P(Runs, ReceivedDataRunTest,
                         ::testing::Combine(::testing::ValuesIn(kRuns), ::testing::ValuesIn(kChanges)), caseName);

}  // namespace
}  // namespace emu::test

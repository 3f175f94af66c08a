// The device side: descriptors written back with random contents (lengths,
// status bits, ownership), random interrupt causes, PHY status answers,
// receive errors, lengths beyond the buffer, FIFO overflows and link flaps,
// between frames flowing both ways. The driver must survive a controller
// that lies: no crash, no access outside a buffer, no rule of the platform
// broken, nothing leaked, every list completed.
#include <cstddef>
#include <cstdint>

#include "fuzz/rig.h"
#include "hw/regs.h"

namespace {

using gbe8::fuzz::Guarded;
using gbe8::fuzz::Reader;
using gbe8::fuzz::Rig;

constexpr int kMostSteps = 48;

// What the controller writes back into a descriptor it owns: anything but
// the end-of-ring mark, which it keeps.
void WriteBack(HwDescriptor* ring, LONG entries, Reader& in) {
    if (ring == nullptr || entries <= 0) return;
    HwDescriptor& d = ring[in.byte() % entries];
    std::uint32_t opts1 = in.u32();
    std::uint32_t opts2 = in.u32();
    if ((d.Opts1 & kDescOwn) == 0) return;  // the driver's: the controller does not touch it
    d.Opts2 = opts2;
    d.Opts1 = (opts1 & ~kDescEor) | (d.Opts1 & kDescEor);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    Rig rig;
    Guarded([&] {
        bool phyAnswers = true;
        bool linkEnabled = true;
        for (int n = 0; n < kMostSteps && !in.empty(); n++) {
            Adapter* a = rig.adapter();
            switch (in.byte() % 12) {
            case 0: WriteBack(a->RxRingBase, a->RxRingEntries, in); break;
            case 1: WriteBack(a->TxRingBase, a->TxDescriptorCount, in); break;
            case 2: rig.controller().controls().latchCauses(in.u16()); break;
            case 3: {
                std::uint8_t status = in.byte();
                if (status & 0x80) {
                    rig.controller().controls().overridePhyStatus(std::nullopt);
                } else {
                    rig.controller().controls().overridePhyStatus(std::uint8_t(status << 1 | (status >> 6 & 1)));
                }
                break;
            }
            case 4: rig.partner().inject(rig.FrameToAdapter(in.u16() % 1600, in.byte())); break;
            case 5:
                if (rig.binding().phase() == emu::AdapterPhase::Running) {
                    rig.binding().send(
                        {emu::NblLayout{{emu::FrameLayout{rig.FrameToPartner(in.u16() % 1600, in.byte()), {}}}}});
                }
                break;
            case 6: rig.machine().advanceMs(in.byte() % 64); break;
            case 7: rig.controller().controls().markNextRxErrors(1 + in.byte() % 3); break;
            case 8: rig.controller().controls().reportRxLengthBeyondBuffer(in.u16(), 1); break;
            case 9: rig.controller().controls().overflowRxFifo(1 + in.byte() % 4); break;
            case 10:
                phyAnswers = !phyAnswers;
                rig.controller().controls().setPhyNeverAnswers(!phyAnswers);
                break;
            case 11:
                linkEnabled = !linkEnabled;
                rig.partner().setLinkEnabled(linkEnabled);
                break;
            }
            rig.Check();
        }
        // Whatever the controller did, the adapter must let go of it all.
        rig.controller().controls().overridePhyStatus(std::nullopt);
        rig.controller().controls().setPhyNeverAnswers(false);
        rig.partner().setLinkEnabled(true);
        rig.machine().advanceMs(100);
        rig.Check();
    });
    return 0;
}

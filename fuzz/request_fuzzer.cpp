// Request buffers of every OID from the request side: a run of queries,
// sets and methods of OIDs the driver lists (and now and then any OID), with
// random lengths and contents, on a running adapter with traffic between
// them. Nothing may crash, read or write outside the buffer, or break a
// rule of the platform.
#include <cstddef>
#include <cstdint>

#include "fuzz/rig.h"
#include "oid/oid.h"

namespace {

using gbe8::fuzz::Guarded;
using gbe8::fuzz::Reader;
using gbe8::fuzz::Rig;

constexpr int kMostRequests = 24;
constexpr std::size_t kMostBuffer = 600;

NDIS_OID PickOid(Reader& in) {
    std::uint8_t choice = in.byte();
    if (choice == 0xFF) return in.u32();  // any OID at all
    return OidTable[choice % kOidTableCount];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Reader in(data, size);
    Rig rig;
    Guarded([&] {
        for (int n = 0; n < kMostRequests && !in.empty(); n++) {
            static constexpr NDIS_REQUEST_TYPE kTypes[] = {NdisRequestQueryInformation, NdisRequestSetInformation,
                                                          NdisRequestMethod, NdisRequestQueryStatistics};
            NDIS_REQUEST_TYPE type = kTypes[in.byte() % 4];
            NDIS_OID oid = PickOid(in);
            std::size_t length = in.u16() % (kMostBuffer + 1);
            std::vector<std::uint8_t> buffer = in.take(length);
            buffer.resize(length, 0);
            std::size_t outLength = type == NdisRequestMethod ? in.u16() % (kMostBuffer + 1) : 0;
            ULONG methodId = type == NdisRequestMethod ? in.u32() : 0;
            rig.binding().request(type, oid, std::move(buffer), outLength, methodId);
            // Some traffic between requests, so filter, address and power
            // changes meet frames.
            if (rig.binding().phase() == emu::AdapterPhase::Running) {
                rig.partner().inject(rig.FrameToAdapter(60, std::uint8_t(n)));
                rig.binding().send({emu::NblLayout{{emu::FrameLayout{rig.FrameToPartner(60, std::uint8_t(n))}}}});
            }
            rig.machine().advanceMs(in.byte() % 8);
            rig.Check();
        }
    });
    return 0;
}

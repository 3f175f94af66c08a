/*
 * Builds NDIS requests in guarded buffers, hands them to the driver's handlers directly and turns
 * what comes back into a plain result. Query, Set and Method only choose sizes and a type; Make
 * lays out the request and calls the driver, and Finish copies out the buffer and counts. The
 * storage of each request stays in `storage_` until TearDown, because a pending request is still
 * used by the driver after Make returns. SetUp must have succeeded first, since Make and Cancel go
 * through `adapter`.
 */
#include "tests/driver/oid_fixture.h"

#include <algorithm>
#include <cstring>

#include "emu/platform.h"

namespace gbe8::test {

namespace {

template <class T>
std::vector<std::uint8_t> Bytes(T v) {
    std::vector<std::uint8_t> out(sizeof(T));
    for (std::size_t i = 0; i < sizeof(T); i++) {
        // Shifting gives the low byte first whatever the host's byte order: 0x1234 as 16 bits
        // becomes 34 12.
        out[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> U16(std::uint16_t v) { return Bytes(v); }
std::vector<std::uint8_t> U32(std::uint32_t v) { return Bytes(v); }
std::vector<std::uint8_t> U64(std::uint64_t v) { return Bytes(v); }
std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

void OidTest::SetUp() {
    AdapterTest::SetUp();
    Plug();
    // A failure here leaves SetUp before `adapter` is taken from the binding, hence the null check
    // in TearDown.
    ASSERT_EQ(binding().initialize(), NDIS_STATUS_SUCCESS);
    adapter = static_cast<Adapter*>(binding().adapterContext());
}

void OidTest::TearDown() {
    if (adapter != nullptr) {
        binding().halt();
        adapter = nullptr;  // halted and freed by the driver
    }
    // Released only after the halt, so a request still pending in the driver keeps valid memory
    // until then.
    storage_.clear();
    AdapterTest::TearDown();
}

Request OidTest::Query(NDIS_OID oid, std::size_t length, NDIS_REQUEST_TYPE type) {
    return Make(type, oid, {}, length);
}

Request OidTest::Set(NDIS_OID oid, const std::vector<std::uint8_t>& data) {
    return Make(NdisRequestSetInformation, oid, data, data.size());
}

Request OidTest::Method(NDIS_OID oid, ULONG methodId, const std::vector<std::uint8_t>& in, std::size_t outLength) {
    // Input and output share one buffer, so it takes the larger size: 8 bytes in and 4 out give 8,
    // while the request still states both lengths.
    return Make(NdisRequestMethod, oid, in, std::max(in.size(), outLength), methodId, outLength);
}

Request OidTest::Make(ULONG type, NDIS_OID oid, const std::vector<std::uint8_t>& data, std::size_t length,
                      ULONG methodId, std::size_t outLength) {
    auto s = std::make_unique<Storage>();
    // The guard goes everywhere first, then the fill over the first `length` bytes, then the data
    // over the fill. A length of 4 with no data gives four 0xA5 and sixteen 0xCC. `data` must not
    // be longer than `length`, or it would overwrite the guard.
    s->bytes.assign(length + kGuardBytes, kGuard);
    std::fill_n(s->bytes.begin(), length, kFill);
    std::copy(data.begin(), data.end(), s->bytes.begin());
    NDIS_OID_REQUEST& r = s->request;
    r.Header = {0x96, NDIS_OID_REQUEST_REVISION_1, sizeof(NDIS_OID_REQUEST)};
    std::memcpy(&r.RequestType, &type, sizeof(type));
    // Ids count from 1, so none is null, and none repeats within a test because the storage only
    // grows until TearDown.
    r.RequestId = reinterpret_cast<PVOID>(storage_.size() + 1);
    r.RequestHandle = adapter->MiniportAdapterHandle;
    // The vector holds guard bytes even at length 0, so the null pointer has to be chosen
    // explicitly.
    void* info = length == 0 ? nullptr : s->bytes.data();
    switch (type) {
    case NdisRequestSetInformation:
        r.DATA.SET_INFORMATION = {oid, info, static_cast<UINT>(length), kUntouched, kUntouched};
        break;
    case NdisRequestMethod:
        r.DATA.METHOD_INFORMATION = {oid,        info,       static_cast<ULONG>(data.size()), static_cast<ULONG>(outLength),
                                     methodId,   kUntouched, kUntouched,                      kUntouched};
        break;
    default:
        r.DATA.QUERY_INFORMATION = {oid, info, static_cast<UINT>(length), kUntouched, kUntouched};
        break;
    }
    // Moving the pointer into the deque does not move the Storage it owns, so this reference and
    // the address given to the driver stay good.
    Storage& kept = *s;
    storage_.push_back(std::move(s));
    NDIS_STATUS status;
    {
        emu::HostCall call(machine);
        status = emu::callHandler(machine, machine.adapterFromHandle(adapter->MiniportAdapterHandle),
                                  "MiniportOidRequest", PASSIVE_LEVEL,
                                  [&] { return MiniportOidRequest(adapter, &kept.request); });
    }
    // For a pending request this is a snapshot taken now; later changes by the driver show only
    // through `request`.
    Request result = Finish(kept, length);
    result.status = status;
    return result;
}

Request OidTest::Finish(Storage& s, std::size_t length) {
    Request out;
    out.request = &s.request;
    out.buffer.assign(s.bytes.begin(), s.bytes.begin() + static_cast<std::ptrdiff_t>(length));
    out.guardIntact = std::all_of(s.bytes.begin() + static_cast<std::ptrdiff_t>(length), s.bytes.end(),
                                  [](std::uint8_t b) { return b == kGuard; });
    const auto& d = s.request.DATA;
    ULONG type;
    std::memcpy(&type, &s.request.RequestType, sizeof(type));
    switch (type) {
    // A set has no count of bytes written, so that field of the result keeps its marker.
    case NdisRequestSetInformation:
        out.bytesRead = d.SET_INFORMATION.BytesRead;
        out.bytesNeeded = d.SET_INFORMATION.BytesNeeded;
        break;
    case NdisRequestMethod:
        out.bytesWritten = d.METHOD_INFORMATION.BytesWritten;
        out.bytesRead = d.METHOD_INFORMATION.BytesRead;
        out.bytesNeeded = d.METHOD_INFORMATION.BytesNeeded;
        break;
    default:
        out.bytesWritten = d.QUERY_INFORMATION.BytesWritten;
        out.bytesNeeded = d.QUERY_INFORMATION.BytesNeeded;
        break;
    }
    return out;
}

void OidTest::Cancel(PVOID requestId, KIRQL at) {
    emu::HostCall call(machine);
    emu::callHandler(machine, machine.adapterFromHandle(adapter->MiniportAdapterHandle), "MiniportCancelOidRequest",
                     at, [&] { MiniportCancelOidRequest(adapter, requestId); });
}

std::uint8_t OidTest::Reg8(ULONG offset) { return controller->peek8(offset); }
std::uint16_t OidTest::Reg16(ULONG offset) { return controller->peek16(offset); }
std::uint32_t OidTest::Reg32(ULONG offset) { return controller->peek32(offset); }

}  // namespace gbe8::test

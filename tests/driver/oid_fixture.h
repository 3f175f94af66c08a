// The request tests' fixture: an adapter initialised by the stack side (left
// paused, no cable), and requests made to it as NDIS makes them
// (PASSIVE_LEVEL, inside a host call) but with buffers of the test's own:
// each information buffer followed by guard bytes, every byte of it
// pre-filled with a pattern and every count with a marker, so a test sees
// each byte and count the driver wrote and nothing it should not have.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "oid/oid.h"
#include "tests/support/adapter_test.h"

namespace gbe8::test {

inline constexpr std::uint8_t kFill = 0xA5;     // an information buffer before the call
inline constexpr std::uint8_t kGuard = 0xCC;    // the bytes after it
inline constexpr std::size_t kGuardBytes = 16;
inline constexpr UINT kUntouched = 0x0BADF00D;  // a count before the call

struct Request {
    NDIS_STATUS status = NDIS_STATUS_FAILURE;
    std::vector<std::uint8_t> buffer;  // the information buffer after the call
    UINT bytesWritten = kUntouched;
    UINT bytesRead = kUntouched;
    UINT bytesNeeded = kUntouched;
    bool guardIntact = true;
    PNDIS_OID_REQUEST request = nullptr;  // kept alive by the fixture
};

// The bytes of little-endian values, for expected answers and set data.
std::vector<std::uint8_t> U16(std::uint16_t v);
std::vector<std::uint8_t> U32(std::uint32_t v);
std::vector<std::uint8_t> U64(std::uint64_t v);
std::vector<std::uint8_t> Cat(std::initializer_list<std::vector<std::uint8_t>> parts);

class OidTest : public AdapterTest {
protected:
    void SetUp() override;
    void TearDown() override;

    Request Query(NDIS_OID oid, std::size_t length, NDIS_REQUEST_TYPE type = NdisRequestQueryInformation);
    Request Set(NDIS_OID oid, const std::vector<std::uint8_t>& data);
    Request Method(NDIS_OID oid, ULONG methodId, const std::vector<std::uint8_t>& in, std::size_t outLength);
    // Any request type, with an information buffer of `length` bytes starting with `data`.
    // `type` is a plain number so that types no enumerator names can be sent.
    Request Make(ULONG type, NDIS_OID oid, const std::vector<std::uint8_t>& data, std::size_t length,
                 ULONG methodId = 0, std::size_t outLength = 0);
    void Cancel(PVOID requestId, KIRQL at = PASSIVE_LEVEL);

    std::uint8_t Reg8(ULONG offset);
    std::uint16_t Reg16(ULONG offset);
    std::uint32_t Reg32(ULONG offset);

private:
    struct Storage {
        NDIS_OID_REQUEST request{};
        std::vector<std::uint8_t> bytes;
    };
    Request Finish(Storage& s, std::size_t length);
    std::deque<std::unique_ptr<Storage>> storage_;
};

}  // namespace gbe8::test

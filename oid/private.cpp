// The driver's own OIDs: a counter that can be set, read and stepped, a word
// of the station address, the vendor name and a two-operation method.
#include "oid/oid.h"
#include "oid/query_answer.h"

namespace {

// Answers the driver's own OIDs. QueryInformation tries QueryPrivate once the statistics OIDs are
// ruled out, and goes on to its own switch when that returns false. The counter lives in the
// adapter's PrivateCounter, which SetPrivateCounter stores, one query reads and another steps.
// Counter and name answers go out through QueryTail, while the address word is checked and copied
// by its own function. MethodRequest uses no adapter state: it takes its operands from the
// request's buffer and puts the result back there.
constexpr ULONG kPrivateCounterMax = 0x00FFFFFFu;

const char kVendorName[] = "Tarnvel";
constexpr ULONG kVendorNameChars = ArrayCount(kVendorName) - 1;
// A 16-bit byte count, the UTF-16 characters and two bytes of padding.
constexpr ULONG kVendorNameAnswerBytes = sizeof(USHORT) * (1 + kVendorNameChars) + 2;
static_assert(kVendorNameAnswerBytes == 18, "the answer's size");

NDIS_STATUS QueryAddressWord(Adapter* adapter, PNDIS_OID_REQUEST request) {
    auto& query = request->DATA.QUERY_INFORMATION;
    if (query.InformationBufferLength < 2 * sizeof(ULONG)) {
        query.BytesNeeded = 2 * sizeof(ULONG);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    // Two ULONGs go back: the constant 4, then the first four address bytes in memory order. An
    // address starting 02 11 22 33 reads as 0x33221102 on a little-endian machine.
    ULONG words[2];
    words[0] = 4;
    NdisMoveMemory(&words[1], adapter->PermanentAddress, sizeof(ULONG));
    NdisMoveMemory(query.InformationBuffer, words, sizeof(words));
    query.BytesWritten = sizeof(words);
    return NDIS_STATUS_SUCCESS;
}

}  // namespace

bool QueryPrivate(Adapter* adapter, PNDIS_OID_REQUEST request, NDIS_STATUS* status) {
    // Its source points at its own value member until AnswerFrom changes it, so a copy of this
    // object would still point here; QueryTail takes it by reference.
    QueryAnswer answer;
    // Every byte reported as written is written: the padding after the name is zero.
    UCHAR vendorName[kVendorNameAnswerBytes];
    switch (request->DATA.QUERY_INFORMATION.Oid) {
    case kOidCustomCounter:
        answer.value = adapter->PrivateCounter;
        break;
    case kOidCustomCounterNext:
        // Stepped before the buffer is looked at: a short buffer still counts.
        answer.value = ++adapter->PrivateCounter;
        break;
    case kOidCustomAddressWord:
        *status = QueryAddressWord(adapter, request);
        return true;
    case kOidCustomVendorName: {
        NdisZeroMemory(vendorName, sizeof(vendorName));
        USHORT text[1 + kVendorNameChars];
        // The count covers the characters only, not itself or the padding: 7 characters give 14,
        // and 2 + 14 + 2 makes the 18 bytes of the answer.
        text[0] = kVendorNameChars * sizeof(USHORT);
        for (ULONG i = 0; i < kVendorNameChars; i++) {
            text[1 + i] = (USHORT)(SHORT)(signed char)kVendorName[i];
        }
        NdisMoveMemory(vendorName, text, sizeof(text));
        // The answer keeps a pointer to vendorName, which is why that buffer is declared outside
        // the switch: it must last until QueryTail has copied it.
        AnswerFrom(&answer, vendorName, sizeof(vendorName));
        break;
    }
    case kOidCustomArithmetic:
        request->DATA.QUERY_INFORMATION.BytesWritten = 0;
        request->DATA.QUERY_INFORMATION.BytesNeeded = 0;
        *status = NDIS_STATUS_NOT_SUPPORTED;
        return true;
    default:
        // *status stays unset here, so the caller may read it only after a true return.
        return false;
    }
    *status = QueryTail(request, answer);
    return true;
}

NDIS_STATUS SetPrivateCounter(Adapter* adapter, PNDIS_OID_REQUEST request) {
    auto& set = request->DATA.SET_INFORMATION;
    if (set.InformationBufferLength < sizeof(ULONG)) {
        set.BytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    ULONG value;
    NdisMoveMemory(&value, set.InformationBuffer, sizeof(value));
    // A refused value leaves the counter as it was; 1 and 0x00FFFFFF are the smallest and largest
    // accepted.
    if (value == 0 || value > kPrivateCounterMax) {
        set.BytesNeeded = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    adapter->PrivateCounter = value;
    set.BytesRead = sizeof(value);
    set.BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS MethodRequest(Adapter* adapter, PNDIS_OID_REQUEST request) {
    (void)adapter;
    auto& method = request->DATA.METHOD_INFORMATION;
    if (method.Oid != kOidCustomArithmetic ||
        (method.MethodId != kCustomMethodAdd && method.MethodId != kCustomMethodSubtract)) {
        method.BytesNeeded = 0;
        return NDIS_STATUS_NOT_SUPPORTED;
    }
    if (method.InputBufferLength < 2 * sizeof(ULONG)) {
        method.BytesNeeded = 0;
        return NDIS_STATUS_INVALID_DATA;
    }
    if (method.OutputBufferLength < sizeof(ULONG)) {
        method.BytesNeeded = sizeof(ULONG);
        return NDIS_STATUS_BUFFER_TOO_SHORT;
    }
    ULONG words[2];
    // Operands and result share one buffer, so both operands are copied out before the result
    // overwrites the first of them.
    NdisMoveMemory(words, method.InformationBuffer, sizeof(words));
    ULONG result;
    if (method.MethodId == kCustomMethodAdd) {
        // Wraps at 32 bits: 0xFFFFFFFF plus 2 gives 1.
        result = words[0] + words[1];
    } else {
        // A difference below zero is refused instead of wrapping: 10 and 3 give 7, 3 and 10 an
        // error with the buffer unchanged.
        if (words[0] < words[1]) {
            method.BytesNeeded = sizeof(ULONG);
            return NDIS_STATUS_INVALID_DATA;
        }
        result = words[0] - words[1];
    }
    NdisMoveMemory(method.InformationBuffer, &result, sizeof(result));
    method.BytesWritten = sizeof(ULONG);
    method.BytesRead = 2 * sizeof(ULONG);
    return NDIS_STATUS_SUCCESS;
}

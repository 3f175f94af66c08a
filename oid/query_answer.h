// The answer of one query and the tail every query shares.
#pragma once

#include "ddk/ddk.h"

struct QueryAnswer {
    ULONG length = 4;  // bytes the answer takes
    ULONG needed = 4;  // reported in BytesNeeded when the answer fits
    ULONG value = 0;   // the answer, when it is a 32-bit value
    const void* source = &value;
};

// Points the answer at something other than its 32-bit value; BytesNeeded
// then reports that size, also when it fits.
inline void AnswerFrom(QueryAnswer* answer, const void* source, ULONG length) {
    answer->source = source;
    answer->length = length;
    answer->needed = length;
}

// Copies the answer when it fits, else reports how much room it needs;
// nothing is written past the answer's length.
NDIS_STATUS QueryTail(PNDIS_OID_REQUEST request, const QueryAnswer& answer);

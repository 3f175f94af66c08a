// The driver's own handler table, for test drivers that replace a few of its
// handlers (start, stop) with the steps their tests need.
#pragma once

#include "driver/driver.h"

namespace gbe8::test {

inline NDIS_MINIPORT_DRIVER_CHARACTERISTICS DriverCharacteristics() {
    NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars;
    FillMiniportCharacteristics(&chars);
    return chars;
}

}  // namespace gbe8::test

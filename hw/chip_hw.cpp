// The hardware record before the controller is identified.
#include "hw/hw.h"

void InitChipHw(ChipHw* hw, NDIS_HANDLE busHandle) {
    hw->BusHandle = busHandle;
    hw->ChipCommandLock = 0;
    hw->RxMode = kRxFilterStationAndBroadcast;
}

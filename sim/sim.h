// The simulated hardware: a controller of the family with its PHY, the wire
// between ports, and a scripted far end.
#pragma once

#include "sim/cable.h"
#include "sim/controller.h"
#include "sim/link.h"
#include "sim/link_partner.h"
#include "sim/pci_config.h"
#include "sim/phy.h"
#include "sim/port.h"
#include "sim/registers.h"
#include "sim/rx_filter.h"
#include "sim/tally.h"
#include "sim/trace.h"

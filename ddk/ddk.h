// Everything the driver may include from the platform.
#pragma once

#include "ddk/hal.h"
#include "ddk/kernel.h"
#include "ddk/ndis.h"
#include "ddk/types.h"

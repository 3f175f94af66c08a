// The routines the emulation exports to a loaded image, by module and name
// as the 32-bit kernel exports them: ndis.sys, ntoskrnl.exe and hal.dll.
// The build with the kernel's calling conventions only (GBE8_WINDOWS_ABI).
#pragma once

#include "emu/image/loaded_image.h"

namespace emu::image {

// Resolves an import to the emulation's routine; module names compare
// without regard to case, routine names exactly.
std::optional<std::uint32_t> kernelExport(std::string_view module, std::string_view name);

}  // namespace emu::image

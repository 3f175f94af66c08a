// gbe8.sys (or any NDIS miniport image) loaded into the emulation: its
// imports bound to the emulation's routines, its DriverEntry ready for
// emu::Ndis::loadDriver, which drives it exactly as the linked-in driver.
// The build with the kernel's calling conventions only (GBE8_WINDOWS_ABI).
#pragma once

#include <string>

#include "emu/image/loaded_image.h"
#include "emu/ndis.h"

namespace emu::image {

class DriverImage {
public:
    // Throws LoadError naming the file and the cause when it is refused.
    explicit DriverImage(const std::string& path);

    DriverEntryFn driverEntry() const { return reinterpret_cast<DriverEntryFn>(image_.entryPoint()); }
    const LoadedImage& image() const { return image_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    LoadedImage image_;
};

}  // namespace emu::image

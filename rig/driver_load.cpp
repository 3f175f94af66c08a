/*
 * Settles the entry point at construction, from the linked driver or from an image the object
 * owns.
 */
#include "rig/driver_load.h"

#include "driver/driver.h"
#include "emu/image/driver_image.h"

namespace gbe8::rig {

DriverLoad::DriverLoad() : entry_(&DriverEntry) {}

DriverLoad::DriverLoad(const std::string& imageFile) {
#if defined(GBE8_WINDOWS_ABI)
    image_ = std::make_unique<emu::image::DriverImage>(imageFile);
    entry_ = image_->driverEntry();
#else
    throw ImagesDoNotRun("an image (" + imageFile + ") runs only in the image build (cmake --preset image)");
#endif
}

// Defined here because unique_ptr needs the complete DriverImage to delete it.
DriverLoad::~DriverLoad() = default;

}  // namespace gbe8::rig

// Which driver a rig runs: the one linked in, or the shipped image file
// (gbe8.sys) mapped and bound through emu/image, which only the build with
// the kernel's calling conventions can run. Both are handed to
// emu::Ndis::loadDriver as a DriverEntry and driven alike from there on.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "emu/ndis.h"

namespace emu::image {
class DriverImage;
}

namespace gbe8::rig {

#if defined(GBE8_WINDOWS_ABI)
inline constexpr bool kImagesRun = true;
#else
inline constexpr bool kImagesRun = false;
#endif

// Thrown for an image in a build that cannot run one.
class ImagesDoNotRun : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DriverLoad {
public:
    // The linked-in driver.
    DriverLoad();
    // The image in this file; throws emu::image::LoadError when the loader
    // refuses it, ImagesDoNotRun when this build has no loader.
    explicit DriverLoad(const std::string& imageFile);
    ~DriverLoad();
    DriverLoad(const DriverLoad&) = delete;
    DriverLoad& operator=(const DriverLoad&) = delete;

    emu::DriverEntryFn entry() const { return entry_; }
    // The mapped image; null for the linked-in driver. It must outlive the
    // driver's unload.
    const emu::image::DriverImage* image() const { return image_.get(); }

private:
    std::unique_ptr<emu::image::DriverImage> image_;
    emu::DriverEntryFn entry_;
};

}  // namespace gbe8::rig

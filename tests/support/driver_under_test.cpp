/*
 * Picks the driver for the whole process from the environment: the linked-in build, or the image
 * whose path is given.
 */
#include "tests/support/driver_under_test.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "rig/driver_load.h"

namespace gbe8::test {

namespace {

const char* ImagePath() {
    const char* path = std::getenv("GBE8_IMAGE");
    // A variable that is set but empty counts as unset.
    return path != nullptr && *path != '\0' ? path : nullptr;
}

const gbe8::rig::DriverLoad& Driver() {
    // Built on the first call and then kept, so later calls share one load.
    static const auto driver = ImagePath() == nullptr ? std::make_unique<gbe8::rig::DriverLoad>()
                                                      : std::make_unique<gbe8::rig::DriverLoad>(ImagePath());
    return *driver;
}

}  // namespace

emu::DriverEntryFn DriverEntryUnderTest() {
    // Checked before Driver() so that a build unable to run images never tries to load one.
    if (ImagePath() != nullptr && !gbe8::rig::kImagesRun)
        throw std::runtime_error("GBE8_IMAGE is set, but only the image build (preset image) can load an image");
    return Driver().entry();
}

bool DriverUnderTestIsImage() {
    return ImagePath() != nullptr;
}

const std::string& DriverUnderTestName() {
    static const std::string name =
        ImagePath() == nullptr ? std::string("the linked-in driver") : std::string("the image ") + ImagePath();
    return name;
}

}  // namespace gbe8::test

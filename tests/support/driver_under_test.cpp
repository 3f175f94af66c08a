#include "tests/support/driver_under_test.h"

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "driver/driver.h"
#if defined(GBE8_WINDOWS_ABI)
#include "emu/image/driver_image.h"
#endif

namespace gbe8::test {

namespace {

const char* ImagePath() {
    const char* path = std::getenv("GBE8_IMAGE");
    return path != nullptr && *path != '\0' ? path : nullptr;
}

#if defined(GBE8_WINDOWS_ABI)
const emu::image::DriverImage& Image() {
    static const auto image = std::make_unique<emu::image::DriverImage>(ImagePath());
    return *image;
}
#endif

}  // namespace

emu::DriverEntryFn DriverEntryUnderTest() {
    if (ImagePath() == nullptr)
        return &DriverEntry;
#if defined(GBE8_WINDOWS_ABI)
    return Image().driverEntry();
#else
    throw std::runtime_error("GBE8_IMAGE is set, but only the image build (preset image) can load an image");
#endif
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

/*
 * Loads the image on construction, with kernelExport to resolve its imports.
 */
#include "emu/image/driver_image.h"

#include "emu/image/kernel_exports.h"

namespace emu::image {

DriverImage::DriverImage(const std::string& path) : path_(path), image_(LoadedImage::loadFile(path, &kernelExport)) {}

}  // namespace emu::image

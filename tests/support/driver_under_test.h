// Which driver a suite drives: the linked-in one, or (in the build with the
// kernel's calling conventions) the image named by GBE8_IMAGE, loaded once
// per process. Both are loaded through emu::Ndis::loadDriver and driven by
// the same code from there on.
#pragma once

#include <string>

#include "emu/ndis.h"

namespace gbe8::test {

emu::DriverEntryFn DriverEntryUnderTest();
// An image's adapter record is its own: a test may not reach into it.
bool DriverUnderTestIsImage();
// "the linked-in driver" or "the image PATH", for figures and messages.
const std::string& DriverUnderTestName();

}  // namespace gbe8::test

// Pages for the stack side's buffers. A sent list keeps its pages for its
// whole life and gives them back only when it is freed, so what matters is
// where they lie: carved side by side out of large chunks that the host may
// back with huge pages, a thousand lists in quarantine cost the processor a
// few translations instead of one per list, and a frame's data is found
// without a page walk.
#pragma once

#include <cstddef>
#include <cstdint>

namespace emu {

// `bytes` is a whole number of pages; the memory comes back page-aligned
// and zeroed, and is poisoned for the sanitizer while it is not handed out.
std::uint8_t* takeStackPages(std::size_t bytes);
void giveBackStackPages(std::uint8_t* pages, std::size_t bytes);

}  // namespace emu

# GBE8_IMAGE_ABI: the emulation built to load and run the Windows image
# gbe8.sys in-process. ddk/ then declares the kernel's calling conventions
# (stdcall and fastcall), and every function assumes only the 4-byte stack
# alignment the image keeps: one that calls further realigns its own frame,
# so nothing below it sees a stack it was not compiled for.
option(GBE8_IMAGE_ABI "Build emu, sim, tests and tools with the Windows kernel's calling conventions (32-bit)" OFF)
if(GBE8_IMAGE_ABI)
  if(NOT CMAKE_SIZEOF_VOID_P EQUAL 4)
    message(FATAL_ERROR "GBE8_IMAGE_ABI needs a 32-bit build (-m32)")
  endif()
  add_compile_definitions(GBE8_WINDOWS_ABI)
  add_compile_options(-mincoming-stack-boundary=2)
endif()

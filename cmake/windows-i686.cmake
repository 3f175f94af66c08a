# Toolchain for the 32-bit Windows kernel image: the i686 mingw-w64 cross
# compiler, used freestanding. Of what it ships, the image uses only the
# compiler, its binutils and the import libraries for ndis.sys, ntoskrnl.exe
# and hal.dll; every platform declaration comes from ddk/.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(GBE8_MINGW_TRIPLET i686-w64-mingw32)
find_program(CMAKE_CXX_COMPILER NAMES ${GBE8_MINGW_TRIPLET}-g++ ${GBE8_MINGW_TRIPLET}-g++-win32 REQUIRED)
find_program(GBE8_OBJCOPY NAMES ${GBE8_MINGW_TRIPLET}-objcopy REQUIRED)

# Kernel code may not touch the x87 or SSE state (the kernel does not save it
# for a driver), and the kernel has no stack-probe routine of the C runtime.
set(CMAKE_CXX_FLAGS_INIT "-mgeneral-regs-only -mno-stack-arg-probe")

# A kernel image has no C runtime to link a test program against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)

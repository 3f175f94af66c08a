// The few language types the driver takes from <stddef.h>, defined from the
// compiler's own predefined macros. The kernel image is built with no system
// include directory at all, so nothing of a C runtime's headers can reach it.
#pragma once

typedef __SIZE_TYPE__ size_t;
typedef __PTRDIFF_TYPE__ ptrdiff_t;

#define offsetof(type, member) __builtin_offsetof(type, member)

#ifndef NULL
#define NULL 0
#endif

// Base types of the Windows kernel as the driver sees them on 32-bit x86.
//
// Widths are fixed (ULONG is 32 bits on every host, unlike Linux's long), and
// the 64-bit types are 8-aligned inside structures as on Windows: the i386
// System V ABI would align them to 4 and shift every later field.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The 32-bit Windows kernel exports its calls as stdcall, a few of them
// (spin locks, interlocked operations) as fastcall, and calls the miniport's
// handlers as stdcall. The emulation is one calling convention throughout;
// built with GBE8_WINDOWS_ABI (32-bit x86 only) it takes the kernel's
// conventions instead, so that a Windows image can call it and be called.
#if defined(_WIN32) || defined(GBE8_WINDOWS_ABI)
#define NTAPI __attribute__((stdcall))
#define FASTCALL __attribute__((fastcall))
#else
#define NTAPI
#define FASTCALL
#endif
#define IN
#define OUT
#define OPTIONAL

#ifndef NULL
#define NULL 0
#endif
#define TRUE 1
#define FALSE 0

typedef void VOID;
typedef void* PVOID;
typedef char CHAR;
typedef uint8_t UCHAR;
typedef uint8_t* PUCHAR;
typedef uint8_t BOOLEAN;
typedef BOOLEAN* PBOOLEAN;
typedef int16_t SHORT;
typedef int16_t CSHORT;
typedef uint16_t USHORT;
typedef uint16_t* PUSHORT;
typedef int32_t LONG;
typedef int32_t* PLONG;
typedef uint32_t ULONG;
typedef uint32_t* PULONG;
typedef uint32_t UINT;
typedef uint32_t* PUINT;
typedef int64_t __attribute__((aligned(8))) LONGLONG;
typedef uint64_t __attribute__((aligned(8))) ULONGLONG;
typedef uint64_t __attribute__((aligned(8))) ULONG64;
typedef uint64_t* PULONG64;
typedef uintptr_t ULONG_PTR;
typedef intptr_t LONG_PTR;
typedef size_t SIZE_T;
typedef char16_t WCHAR;
typedef WCHAR* PWCH;
typedef WCHAR* PWSTR;
typedef ULONG_PTR KAFFINITY;

typedef LONG NTSTATUS;

typedef union alignas(8) _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;

// Opaque system objects the driver only passes through.
typedef struct _DRIVER_OBJECT DRIVER_OBJECT, *PDRIVER_OBJECT;
typedef struct _DEVICE_OBJECT DEVICE_OBJECT, *PDEVICE_OBJECT;
typedef struct _EPROCESS* PEPROCESS;
typedef struct _IO_INTERRUPT_MESSAGE_INFO IO_INTERRUPT_MESSAGE_INFO, *PIO_INTERRUPT_MESSAGE_INFO;

#define STATUS_SUCCESS ((NTSTATUS)0x00000000)
#define STATUS_PENDING ((NTSTATUS)0x00000103)
#define STATUS_UNSUCCESSFUL ((NTSTATUS)0xC0000001)

// Memory helpers. The compiler turns these into inline code or plain
// memcpy/memset calls; the driver links against nothing else of a C library.
#define RtlCopyMemory(d, s, n) __builtin_memcpy((d), (s), (n))
#define RtlZeroMemory(d, n) __builtin_memset((d), 0, (n))
#define RtlFillMemory(d, n, v) __builtin_memset((d), (v), (n))

#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PUCHAR)(address) - offsetof(type, field)))

// The element count of an array, for tables whose length is never written out.
template <typename T, ULONG N>
constexpr ULONG ArrayCount(const T (&)[N]) {
    return N;
}

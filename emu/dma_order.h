// How device DMA is ordered against the processors' own accesses to the same
// memory, told to ThreadSanitizer at exactly the points where hardware orders
// them (and compiled to nothing in every other build).
//
// A device and the driver share descriptors and buffers with no lock between
// them. On real hardware the order comes from the bus:
//   processor -> device: what the driver stored before a port write (a poll,
//     a command) or a memory barrier is what the device's next DMA read sees;
//   device -> processor: what the device wrote before it gave a descriptor back
//     is what the driver sees once the interrupt is delivered, once it reads a
//     device register, once it has read OWN clear and fenced, or once a
//     scatter/gather mapping is undone.
// Each PCI slot has a pair of synchronisation points for these two directions
// (a release at one end, an acquire at the other); a memory barrier, which
// cannot tell devices apart, uses one machine-wide pair that every device's
// DMA also meets. So one adapter's interrupt orders nothing of another
// adapter's device, and a buffer read that no such point separates from the
// device's write is still a reported race.
//
// The one exception is a descriptor's ownership word: it IS the handoff. Driver
// and device poll it and store it with no other ordering, as they would an
// atomic flag; the race detector is not shown those bytes, only everything they
// hand over.
#pragma once

#if defined(__SANITIZE_THREAD__)
#define GBE8_DMA_ORDER_ANNOTATED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define GBE8_DMA_ORDER_ANNOTATED 1
#endif
#endif

#if GBE8_DMA_ORDER_ANNOTATED
extern "C" {
void __tsan_acquire(void* addr);
void __tsan_release(void* addr);
void AnnotateIgnoreReadsBegin(const char* file, int line);
void AnnotateIgnoreReadsEnd(const char* file, int line);
void AnnotateIgnoreWritesBegin(const char* file, int line);
void AnnotateIgnoreWritesEnd(const char* file, int line);
}
#endif

namespace emu {

// One direction's synchronisation point: its address is the key the race
// detector keeps the ordering under, so it is a byte of its own.
class OrderPoint {
public:
#if GBE8_DMA_ORDER_ANNOTATED
    void release() { __tsan_release(&key_); }
    void acquire() { __tsan_acquire(&key_); }
#else
    void release() {}
    void acquire() {}
#endif

private:
    char key_ = 0;
};

// Both directions between the processors and one device (or, for barriers,
// all of them).
struct DmaOrder {
    OrderPoint toDevice;  // released by the processors, acquired by DMA
    OrderPoint toDriver;  // released by DMA, acquired by the processors
};

// A descriptor's ownership word being moved: not shown to the race detector.
class HandoffWordAccess {
public:
#if GBE8_DMA_ORDER_ANNOTATED
    HandoffWordAccess() {
        AnnotateIgnoreReadsBegin(__FILE__, __LINE__);
        AnnotateIgnoreWritesBegin(__FILE__, __LINE__);
    }
    ~HandoffWordAccess() {
        AnnotateIgnoreWritesEnd(__FILE__, __LINE__);
        AnnotateIgnoreReadsEnd(__FILE__, __LINE__);
    }
#else
    HandoffWordAccess() {}  // user-provided, so a scope that holds one is no unused variable
#endif
    HandoffWordAccess(const HandoffWordAccess&) = delete;
    HandoffWordAccess& operator=(const HandoffWordAccess&) = delete;
};

}  // namespace emu

// What the threaded machine's tests share: the fake device's cause bit and
// registers seen from the fake miniport, and a wait for the machine's own
// threads to get something done.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>

#include "fake_device.h"
#include "fake_miniport.h"

namespace emu::test {

inline constexpr std::uint16_t kCause = 0x0001;

inline PUSHORT port(FakeAdapter& a, std::uint32_t reg) {
    return reinterpret_cast<PUSHORT>(static_cast<PUCHAR>(a.ioBase) + reg);
}

// Polls until `done` or five seconds passed; the machine's own threads do the work.
template <class Fn>
bool eventually(Fn done) {
    for (int i = 0; i < 5000 && !done(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
}

}  // namespace emu::test

/*
 * Passes signals from a handler to ordinary code through atomic counts and a non-blocking pipe.
 * The handler counts the signal and writes a byte to wake a poller; take() empties the pipe and
 * collects the count. The state is global because a handler receives just the signal number, hence
 * one watch at a time.
 */
#include "tools/gbe8sim/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>

namespace gbe8sim {
namespace {

constexpr int kSignals = 65;
std::atomic<unsigned> arrived[kSignals];
std::atomic<int> firstStop{0};
int wakeRead = -1;
int wakeWrite = -1;

extern "C" void OnSignal(int signal) {
    // The write below may change errno under the code that was interrupted.
    int saved = errno;
    if (signal > 0 && signal < kSignals) arrived[signal]++;
    if (signal == SIGINT || signal == SIGTERM) {
        int none = 0;
        firstStop.compare_exchange_strong(none, signal);
    }
    char byte = 0;
    if (::write(wakeWrite, &byte, 1) < 0) {
        // Full: a wake is already waiting.
    }
    errno = saved;
}

}  // namespace

SignalWatch::SignalWatch(std::initializer_list<int> signals) {
    if (wakeRead >= 0) throw std::logic_error("one SignalWatch at a time");
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe for the signals");
    wakeRead = fds[0];
    wakeWrite = fds[1];
    firstStop = 0;
    for (int s : signals) {
        arrived[s] = 0;
        struct sigaction action {};
        action.sa_handler = OnSignal;  // no SA_RESTART: a signal ends a wait at once
        sigemptyset(&action.sa_mask);
        struct sigaction old {};
        sigaction(s, &action, &old);
        previous_.emplace_back(s, old);
    }
}

SignalWatch::~SignalWatch() {
    // Handlers go back before the pipe closes, so none writes to a closed descriptor.
    for (auto& [s, old] : previous_) sigaction(s, &old, nullptr);
    ::close(wakeRead);
    ::close(wakeWrite);
    wakeRead = wakeWrite = -1;
}

int SignalWatch::fd() const { return wakeRead; }

unsigned SignalWatch::take(int signal) {
    char bytes[64];
    // Emptied before the count is taken: a signal arriving in between leaves its byte, and the
    // poller wakes again. The pipe is shared, so after a wake the caller should take each signal
    // it watches.
    while (::read(wakeRead, bytes, sizeof(bytes)) > 0) {
    }
    return arrived[signal].exchange(0);
}

int SignalWatch::stopSignal() const { return firstStop.load(); }

}  // namespace gbe8sim

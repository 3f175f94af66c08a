/*
 * Binds one file descriptor to a named TAP interface and moves Ethernet frames through it, one per
 * system call. The constructor does all the set-up: it attaches the descriptor, then sets the
 * station address through a short-lived socket, and throws with the reason if a step fails. The
 * descriptor is non-blocking, so read and write return at once and report their outcome as a bool.
 */
#include "tools/gbe8sim/tap_device.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <net/if_arp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace gbe8sim {
namespace {

std::runtime_error Failure(const std::string& what, int error) {
    return std::runtime_error(what + ": " + std::strerror(error));
}

}  // namespace

TapDevice::TapDevice(const std::string& name, const sim::MacAddress& mac) : name_(name) {
    if (name.empty()) throw std::runtime_error("a TAP device needs a name");
    // IFNAMSIZ counts the terminating NUL: with its Linux value of 16, a 15-character name passes
    // and a 16-character one is refused instead of being cut by strncpy.
    if (name.size() >= IFNAMSIZ) {
        throw std::runtime_error("TAP device name '" + name + "' is too long: at most " + std::to_string(IFNAMSIZ - 1) +
                                 " characters");
    }
    fd_ = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) throw Failure("cannot open /dev/net/tun for " + name, errno);
    ifreq request{};
    // No packet-information header: each read and write is one Ethernet frame.
    request.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd_, TUNSETIFF, &request) < 0) {
        // Saved first because close may overwrite errno. The destructor does not run when the
        // constructor throws, so the descriptor is closed by hand.
        int error = errno;
        ::close(fd_);
        // The kernel says EINVAL for an interface of that name that is no TAP
        // device (lo, a TUN device, a veth).
        if (error == EINVAL) throw std::runtime_error(name + " is not a TAP device");
        throw Failure("cannot attach to TAP device " + name, error);
    }
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq address{};
    std::strncpy(address.ifr_name, name.c_str(), IFNAMSIZ - 1);
    address.ifr_hwaddr.sa_family = ARPHRD_ETHER;
    std::memcpy(address.ifr_hwaddr.sa_data, mac.data(), mac.size());
    if (sock < 0 || ::ioctl(sock, SIOCSIFHWADDR, &address) < 0) {
        int error = errno;
        if (sock >= 0) ::close(sock);
        ::close(fd_);
        throw Failure("cannot give TAP device " + name + " its station address", error);
    }
    ::close(sock);
}

TapDevice::~TapDevice() {
    if (fd_ >= 0) ::close(fd_);
}

bool TapDevice::read(std::vector<std::uint8_t>& frame) {
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    // An empty queue (EAGAIN) and a real error both end here, with the caller's frame left
    // untouched.
    if (n <= 0) return false;
    frame.assign(buffer_.begin(), buffer_.begin() + n);
    return true;
}

bool TapDevice::setCarrier(bool up) {
    int on = up ? 1 : 0;
    return ::ioctl(fd_, TUNSETCARRIER, &on) == 0;
}

bool TapDevice::write(const std::vector<std::uint8_t>& frame) {
    return ::write(fd_, frame.data(), frame.size()) == ssize_t(frame.size());
}

}  // namespace gbe8sim

// The least a program between two TAP devices can do: copy every frame from
// one to the other and back, one thread, poll() and a reused buffer. What it
// carries is the ceiling of any design that goes through TAP on this
// machine, which `gbe8sim bridge` is measured against.
//
//   gbe8_tap_copier TAP_A TAP_B      (root; until SIGINT or SIGTERM)
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

volatile std::sig_atomic_t stop = 0;

int openTap(const char* name) {
    const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq req{};
    req.ifr_flags = IFF_TAP | IFF_NO_PI;
    std::strncpy(req.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &req) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TAP_A TAP_B\n", argv[0]);
        return 2;
    }
    const int fds[2] = {openTap(argv[1]), openTap(argv[2])};
    if (fds[0] < 0 || fds[1] < 0) {
        std::perror("copier: cannot open the TAP devices");
        return 1;
    }
    std::signal(SIGINT, [](int) { stop = 1; });
    std::signal(SIGTERM, [](int) { stop = 1; });
    std::printf("copier: running\n");
    std::fflush(stdout);
    static unsigned char frame[65536];
    pollfd watch[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    while (!stop) {
        if (poll(watch, 2, 100) <= 0) continue;
        for (int side = 0; side < 2; ++side) {
            if (!(watch[side].revents & POLLIN)) continue;
            // Everything that is there, before polling again.
            for (;;) {
                const ssize_t n = read(fds[side], frame, sizeof frame);
                if (n <= 0) break;
                if (write(fds[1 - side], frame, std::size_t(n)) < 0) {
                    // The far TAP's queue is full (or it is down): the frame is dropped, as a wire would.
                }
            }
        }
    }
    close(fds[0]);
    close(fds[1]);
    return 0;
}

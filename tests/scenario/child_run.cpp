/*
 * Forks a child with both its output streams on one pipe and gathers what it writes in one growing
 * buffer. The pipe is drained only while waitForLine or finish runs, so a child that fills it
 * blocks until then. Whichever of running and finish reaps the child stores its status, and later
 * calls use that value.
 */
#include "tests/scenario/child_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace gbe8::scenario {

ChildRun::ChildRun(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        std::vector<char*> argv;
        std::string program = GBE8SIM_PATH;
        argv.push_back(program.data());
        std::vector<std::string> copy = args;
        for (std::string& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    fd_ = fds[0];
}

ChildRun::~ChildRun() {
    // Killed first, since finish reads until the pipe closes, which a live child could put off
    // indefinitely.
    if (!status_ && pid_ > 0) {
        ::kill(pid_, SIGKILL);
        finish();
    }
    if (fd_ >= 0) ::close(fd_);
}

// A timeout counts as true, so callers keep trying; false means end of file or a failed read.
bool ChildRun::readSome(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return true;
    char buffer[4096];
    ssize_t n = ::read(fd_, buffer, sizeof(buffer));
    if (n <= 0) return false;
    output_.append(buffer, std::size_t(n));
    return true;
}

bool ChildRun::waitForLine(const std::string& text, std::chrono::seconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (output_.find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() > end || !readSome(100)) return output_.find(text) != std::string::npos;
    }
    return true;
}

bool ChildRun::running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
}

void ChildRun::signal(int number) { ::kill(pid_, number); }

int ChildRun::finish() {
    while (readSome(1000)) {
    }
    if (!status_) {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // A child killed by SIGKILL, signal 9, gives 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return *status_;
}

}  // namespace gbe8::scenario

// gbe8sim run as a child process with its output on a pipe, as a shell
// pipeline or a log would take it: lines are read as they arrive, while the
// child still runs, and it can be signalled in the middle of its run.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace gbe8::scenario {

class ChildRun {
public:
    // Starts gbe8sim with these arguments, stdout and stderr on one pipe.
    explicit ChildRun(const std::vector<std::string>& args);
    ~ChildRun();
    ChildRun(const ChildRun&) = delete;
    ChildRun& operator=(const ChildRun&) = delete;

    // Reads until a line containing `text` arrived (true) or the output
    // ended or `limit` passed (false).
    bool waitForLine(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(60));
    bool running();
    void signal(int number);
    // Reads to the end and reaps the child: its exit status, or 128 plus
    // the signal that killed it.
    int finish();
    const std::string& output() const { return output_; }

private:
    bool readSome(int timeoutMs);

    pid_t pid_ = -1;
    int fd_ = -1;
    std::optional<int> status_;
    std::string output_;
};

}  // namespace gbe8::scenario

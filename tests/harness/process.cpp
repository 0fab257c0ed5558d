/*
 * Runs programs for the tests and collects their output and how they ended. Both ways of running
 * go through spawn(): run_program() blocks until the program is done, while BackgroundProcess
 * keeps the pid and the stderr pipe between calls. The end of output is noticed as end-of-file on
 * the pipes, so the parent has to close its write ends right after the fork. Whatever is read from
 * a background process gathers in err_, which wait() finally hands over with the status.
 */
#include "tests/harness/process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef UPLOAD_BIN_DIR
#error "UPLOAD_BIN_DIR must name the folder of the built programs"
#endif

namespace harness {
namespace {

using Clock = std::chrono::steady_clock;

// Clamped to 0 because poll takes a negative timeout as no limit. Fractions are cut: 2.7 ms left
// gives 2.
int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Forks and execs argv in cwd with stdin on /dev/null, stdout and stderr on
// the given descriptors (-1: inherit). Returns the pid or -1.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, int out_fd, int err_fd) {
    // Built before the fork, since the child may not allocate memory. The pointers borrow from
    // argv, and execv does not write through them.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid != 0) return pid;
    // Child: only async-signal-safe calls from here on.
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, 0);
    // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive the exec while the
    // pipe ends opened with O_CLOEXEC do not.
    if (out_fd >= 0) dup2(out_fd, 1);
    if (err_fd >= 0) dup2(err_fd, 2);
    // A caller sees 126 for a folder that cannot be entered and 127 for a failed exec. _exit skips
    // the exit handlers and stdio buffers inherited from the test.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    execv(args[0], args.data());
    _exit(127);
}

// Sets one of the two fields, and the other keeps its initial value.
void decode_status(int raw, RunResult& r) {
    if (WIFEXITED(raw)) r.status = WEXITSTATUS(raw);
    if (WIFSIGNALED(raw)) r.signal = WTERMSIG(raw);
}

}  // namespace

std::string bin_dir() { return UPLOAD_BIN_DIR; }
std::string program(const std::string& name) { return bin_dir() + "/" + name; }

RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      std::chrono::milliseconds limit) {
    RunResult r;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return r;
    }
    pid_t pid = spawn(argv, cwd, out_pipe[1], err_pipe[1]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }
    auto deadline = Clock::now() + limit;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&r.out, &r.err};
    int open_count = 2;
    // Both pipes are read in one loop; reading one to its end first could block a program that has
    // filled the other.
    while (open_count > 0) {
        int n = poll(fds, 2, remaining_ms(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) {
            r.timed_out = true;
            kill(pid, SIGKILL);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data also sets revents, and the read then returns 0 and closes
            // that pipe. poll ignores a negative fd, so the other one can go on alone.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[65536];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int raw = 0;
    // Reached after a timeout as well: the killed child is reaped here and reports SIGKILL in
    // r.signal.
    while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    decode_status(raw, r);
    return r;
}

BackgroundProcess::~BackgroundProcess() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        int raw;
        waitpid(pid_, &raw, 0);
    }
    if (err_fd_ >= 0) close(err_fd_);
}

bool BackgroundProcess::start(const std::vector<std::string>& argv, const std::string& cwd,
                              const std::string& out_file) {
    int out_fd = -1;
    if (!out_file.empty()) {
        out_fd = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_fd < 0) return false;
    }
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0) {
        if (out_fd >= 0) close(out_fd);
        return false;
    }
    pid_ = spawn(argv, cwd, out_fd, err_pipe[1]);
    if (out_fd >= 0) close(out_fd);
    close(err_pipe[1]);
    if (pid_ < 0) {
        close(err_pipe[0]);
        return false;
    }
    err_fd_ = err_pipe[0];
    // A restarted object must not match text from the process before.
    err_.clear();
    return true;
}

// True means data came or a signal interrupted the poll. False means a timeout or the end of the
// stream, and callers tell these apart by err_fd_, which is -1 after the end.
bool BackgroundProcess::read_some(int timeout_ms) {
    if (err_fd_ < 0) return false;
    pollfd p{err_fd_, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    if (n <= 0) return n < 0 && errno == EINTR;
    char buf[8192];
    ssize_t got = read(err_fd_, buf, sizeof buf);
    if (got <= 0) {
        close(err_fd_);
        err_fd_ = -1;
        return false;
    }
    err_.append(buf, static_cast<size_t>(got));
    return true;
}

bool BackgroundProcess::wait_for_stderr(const std::string& text, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    size_t searched = 0;
    for (;;) {
        // Steps back by the length of the text, in case it was split between two reads: with 100
        // bytes searched and a text of 10, the search resumes at 90. Text read earlier counts too.
        if (err_.find(text, searched > text.size() ? searched - text.size() : 0) !=
            std::string::npos)
            return true;
        searched = err_.size();
        int left = remaining_ms(deadline);
        if (left == 0 || (!read_some(left) && err_fd_ < 0))
            return err_.find(text) != std::string::npos;
    }
}

void BackgroundProcess::signal(int sig) {
    // After wait() or a failed fork pid_ is -1, and kill(-1) would signal every process the user
    // may signal.
    if (pid_ > 0) kill(pid_, sig);
}

// Reading until stderr closes keeps the program from blocking on a full pipe. The result holds all
// of stderr since start(), including what wait_for_stderr() has read.
RunResult BackgroundProcess::wait(std::chrono::milliseconds limit) {
    RunResult r;
    auto deadline = Clock::now() + limit;
    while (err_fd_ >= 0) {
        int left = remaining_ms(deadline);
        if (left == 0) {
            r.timed_out = true;
            kill(pid_, SIGKILL);
            break;
        }
        read_some(left);
    }
    if (pid_ > 0) {
        int raw = 0;
        while (waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
        }
        decode_status(raw, r);
        // Once reaped, the pid may be reused, so neither signal() nor the destructor may touch it.
        pid_ = -1;
    }
    // Matters after a timeout, when the pipe is still open: takes what is left in it without
    // waiting.
    while (read_some(0)) {
    }
    r.err = err_;
    return r;
}

bool start_receiver_at(BackgroundProcess& receiver, const std::string& addr,
                       const std::string& dir) {
    // Returning only after the listening message keeps a test from sending before the receiver is
    // ready. When start() fails, the wait is skipped.
    return receiver.start({program("receiver"), "--bind", addr, "--port", "9000", "--dir", dir},
                          dir) &&
           receiver.wait_for_stderr("listening on " + addr + ":9000");
}

}  // namespace harness

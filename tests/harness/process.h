// Running the real built programs from tests.
#ifndef TESTS_HARNESS_PROCESS_H
#define TESTS_HARNESS_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace harness {

// Directory holding the built programs (build/bin).
std::string bin_dir();
// bin_dir() + "/" + name.
std::string program(const std::string& name);

struct RunResult {
    std::string out;         // everything the program wrote to standard output
    std::string err;         // ... and to standard error
    int status = -1;         // exit status as the shell sees it (0..255)
    int signal = 0;          // the signal that ended it, or 0
    bool timed_out = false;  // killed because it outlived the limit
};

// Runs argv[0] (a path) with the given arguments in `cwd`, standard input
// closed, and returns once it has ended. A program that outlives `limit` is
// killed with SIGKILL and reported as timed_out.
RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      std::chrono::milliseconds limit = std::chrono::seconds(60));

// A program that runs beside the test (a receiver, a relay). Its standard
// error is collected through a pipe; the test waits on that pipe, never on a
// clock, to know the program is ready. The destructor ends it with SIGKILL if
// it still runs.
class BackgroundProcess {
public:
    BackgroundProcess() = default;
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess();

    // Starts the program, its standard output on the terminal's or, given
    // `out_file`, in that file (made empty first); false (with errno set)
    // when it could not be started.
    bool start(const std::vector<std::string>& argv, const std::string& cwd,
               const std::string& out_file = "");
    // Reads standard error until `text` appears in it; false on end of file
    // or when `limit` passes first.
    bool wait_for_stderr(const std::string& text,
                         std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Sends `sig` to the program.
    void signal(int sig);
    // Waits for the end (killing it with SIGKILL after `limit`), collects the
    // rest of its standard error, and returns its status like run_program.
    RunResult wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
    // The standard error read so far.
    const std::string& err() const { return err_; }
    pid_t pid() const { return pid_; }
    bool running() const { return pid_ > 0; }

private:
    bool read_some(int timeout_ms);

    pid_t pid_ = -1;
    int err_fd_ = -1;
    std::string err_;
};

// Starts the real receiver on `addr`, UDP port 9000, storing in `dir` (also
// its working folder), and waits for its ready line: false when it did not
// come (receiver.err() tells why).
bool start_receiver_at(BackgroundProcess& receiver, const std::string& addr,
                       const std::string& dir);

}  // namespace harness

#endif  // TESTS_HARNESS_PROCESS_H

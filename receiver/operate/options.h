// The receiver's command line.
#ifndef RECEIVER_OPERATE_OPTIONS_H
#define RECEIVER_OPERATE_OPTIONS_H

#include <cstdint>
#include <string>
#include <vector>

#include "receiver/decide/limits.h"

namespace receiver {

constexpr int MAX_THREADS = 64;
constexpr int DEFAULT_THREADS_MOST = 8;

// What the command line asks for: to serve, to print what the storage
// folder holds (--status), to ask whether a receiver answers (--probe), the
// usage or the version.
enum class Action { Run, Status, Probe, Help, Version };

struct Options {
    Action action = Action::Run;
    std::string bind = "127.0.0.1";
    uint16_t port = 9000;
    std::string dir = "./uploads";
    bool quiet = false;
    bool shared_names = false;  // uploads known by name and size alone
    // A partial no upload has written for this long is removed; 0 keeps
    // partials for ever.
    int64_t partial_max_age_s = 7 * 86400;
    // Where the figures go for node_exporter, "" for nowhere.
    std::string metrics_file;
    bool json = false;  // the status view as JSON
    // Event loops, each with its own socket of the port and a share of the
    // machines; 0: one per processor the receiver may run on, at most
    // DEFAULT_THREADS_MOST.
    int threads = 0;
    Limits limits;
};

// One option of the command line: the parser, the usage and --help read
// it from options_table(), and the man page lists the same.
struct OptionRow {
    const char* name;   // "--port"
    const char* alias;  // another spelling ("-h"), or null
    // The value's name in the usage ("N"), or null for an option that
    // takes none.
    const char* arg;
    // A number's bounds, as taken and as an error words them, and what
    // it is ("a count"); for a text, what its value names ("folder
    // name"), which may not be empty, or null for an IPv4 address.
    int64_t least, most;
    const char* range;
    const char* what;
    // --help's words after the option, a line break where its lines
    // break.
    const char* help;
    bool usage_line;  // begins a line of the usage's first form
    // Ends the reading at once, whatever came with it or follows (--help).
    bool ends;
    // What the option sets: exactly one of them, by its kind of value.
    void (*set_flag)(Options&);
    void (*set_number)(Options&, int64_t);
    void (*set_text)(Options&, const std::string&);
};

// Every option, in the order --help and the man page give them.
const std::vector<OptionRow>& options_table();

// The text --help prints, for the program as it was called (`program`, a
// file name without folders).
std::string usage_text(const std::string& program);

// Reads argv into `opts` (which holds the defaults), its action included.
// Accepts "--opt VALUE" and "--opt=VALUE". On failure returns false with
// one line in `err` that names the bad argument.
bool parse_options(int argc, const char* const* argv, Options* opts, std::string* err);

}  // namespace receiver

#endif  // RECEIVER_OPERATE_OPTIONS_H

// The receiver's command line.
#ifndef RECEIVER_OPERATE_OPTIONS_H
#define RECEIVER_OPERATE_OPTIONS_H

#include <cstdint>
#include <string>

#include "receiver/decide/limits.h"

namespace receiver {

constexpr int MAX_THREADS = 64;
constexpr int DEFAULT_THREADS_MOST = 8;

struct Options {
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

// Status: print what the storage folder holds (--status) and end.
enum class Parsed { Run, Status, Help, Version, Error };

// The text --help prints, for the program as it was called (`program`, a
// file name without folders).
std::string usage_text(const std::string& program);

// Reads argv into `opts` (which holds the defaults). Accepts "--opt VALUE"
// and "--opt=VALUE". On Error, `error` holds one line naming the bad
// argument.
Parsed parse_options(int argc, const char* const* argv, Options& opts, std::string& error);

}  // namespace receiver

#endif  // RECEIVER_OPERATE_OPTIONS_H

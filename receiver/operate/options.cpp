#include "receiver/operate/options.h"

#include <arpa/inet.h>

#include <optional>

#include "cli/number.h"

namespace receiver {

std::string usage_text(const std::string& program) {
    const std::string indent(program.size() + 8, ' ');
    return "usage: " + program + " [--bind ADDR] [--port N] [--dir DIR] [--quiet]\n" + indent +
           "[--max-size BYTES] [--max-uploads N]\n" + indent +
           "[--max-uploads-per-host N] [--max-partials-per-host N]\n" + indent +
           "[--max-stored-per-host N] [--idle-timeout SECONDS]\n" + indent +
           "[--shared-names] [--partial-max-age DAYS]\n" + indent +
           "[--min-free BYTES] [--min-free-inodes N]\n" + indent +
           "[--metrics-file PATH] [--threads N]\n"
           "       " +
           program +
           " --status [--dir DIR] [--json]\n"
           "Receives uploads over UDP and keeps them in DIR, in a folder per client\n"
           "machine (DIR/ADDR/NAME); broken-off uploads are kept in DIR/.partial and\n"
           "resumed when a client on the same machine asks again.\n"
           "  --bind ADDR          IPv4 address to listen on (default 127.0.0.1;\n"
           "                       0.0.0.0 for every interface)\n"
           "  --port N             UDP port, 0 for any free one (default 9000)\n"
           "  --dir DIR            storage folder, created if missing (default ./uploads)\n"
           "  --quiet              log only the ready line, removals and errors\n"
           "  --max-size BYTES     refuse files larger than this (default 2147483647)\n"
           "  --max-uploads N      uploads received at once, 1-65536 (default 4096)\n"
           "  --max-uploads-per-host N  uploads at once from one machine, 1-65536;\n"
           "                       a further one closes that machine's least recently\n"
           "                       active upload, which stays resumable (default 4)\n"
           "  --max-partials-per-host N  broken-off uploads kept for one machine,\n"
           "                       1-1000000; past it that machine's least recently\n"
           "                       written one is removed (default 16)\n"
           "  --max-stored-per-host N  names one machine may hold stored, 1-1000000;\n"
           "                       a new name past it is refused, a name it holds may\n"
           "                       always be uploaded again (default 64)\n"
           "  --idle-timeout SECONDS  close an upload silent this long; it stays\n"
           "                       resumable (default 60)\n"
           "  --shared-names       know an upload by name and size alone, whatever\n"
           "                       machine sends it, and keep it as DIR/NAME: for a\n"
           "                       single client whose address changes between runs;\n"
           "                       --max-partials-per-host and --max-stored-per-host\n"
           "                       then bound all partials and all stored files\n"
           "  --partial-max-age DAYS  remove a broken-off upload not written for\n"
           "                       this long, 0 to keep them for ever (default 7)\n"
           "  --min-free BYTES     refuse an upload that would leave less free space\n"
           "                       on DIR's file system (default 67108864)\n"
           "  --min-free-inodes N  refuse a new upload that would leave fewer free inodes\n"
           "                       on DIR's file system (default 1024; none is refused\n"
           "                       where the file system counts no inodes)\n"
           "  --metrics-file PATH  write figures for Prometheus (node_exporter's\n"
           "                       textfile collector) to PATH every 15 s and at stop\n"
           "  --threads N          event loops, 1-64, each serving a share of the client\n"
           "                       machines by address (default: the processors it may\n"
           "                       run on, at most 8); one with --shared-names\n"
           "  --status             print what DIR holds, per machine and file, and end;\n"
           "                       reads only, beside a running receiver or none\n"
           "  --json               the same as JSON, for scripts (with --status)\n"
           "  --help               print this text\n"
           "  --version            print the version\n"
           "Runs until SIGINT or SIGTERM.\n";
}

Parsed parse_options(int argc, const char* const* argv, Options& opts, std::string& error) {
    bool status = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            has_value = true;
        }
        if (arg == "--help" || arg == "-h") return Parsed::Help;
        if (arg == "--version") return Parsed::Version;
        if (arg == "--quiet" || arg == "--shared-names" || arg == "--status" || arg == "--json") {
            if (has_value) {
                error = "option " + arg + " takes no value";
                return Parsed::Error;
            }
            bool& flag = arg == "--quiet"          ? opts.quiet
                         : arg == "--shared-names" ? opts.shared_names
                         : arg == "--status"       ? status
                                                   : opts.json;
            flag = true;
            continue;
        }
        bool known = arg == "--bind" || arg == "--port" || arg == "--dir" || arg == "--max-size" ||
                     arg == "--max-uploads" || arg == "--max-uploads-per-host" ||
                     arg == "--max-partials-per-host" || arg == "--max-stored-per-host" ||
                     arg == "--idle-timeout" || arg == "--partial-max-age" || arg == "--min-free" ||
                     arg == "--min-free-inodes" || arg == "--metrics-file" || arg == "--threads";
        if (!known) {
            error = "unknown argument '" + std::string(argv[i]) + "' (see --help)";
            return Parsed::Error;
        }
        if (!has_value) {
            if (i + 1 >= argc) {
                error = "option " + arg + " needs a value";
                return Parsed::Error;
            }
            value = argv[++i];
        }
        if (arg == "--bind") {
            in_addr a;
            if (inet_pton(AF_INET, value.c_str(), &a) != 1) {
                error = "--bind: '" + value + "' is not an IPv4 address";
                return Parsed::Error;
            }
            opts.bind = value;
        } else if (arg == "--port") {
            std::optional<uint16_t> n = cli::parse_number<uint16_t>(value, 0, 65535);
            if (!n) {
                error = "--port: '" + value + "' is not a port number (0-65535)";
                return Parsed::Error;
            }
            opts.port = *n;
        } else if (arg == "--dir") {
            if (value.empty()) {
                error = "--dir: empty folder name";
                return Parsed::Error;
            }
            opts.dir = value;
        } else if (arg == "--metrics-file") {
            if (value.empty()) {
                error = "--metrics-file: empty file name";
                return Parsed::Error;
            }
            opts.metrics_file = value;
        } else if (arg == "--max-size") {
            std::optional<int64_t> n = cli::parse_number<int64_t>(value, 0, INT32_MAX);
            if (!n) {
                error = "--max-size: '" + value + "' is not a size (0-2147483647)";
                return Parsed::Error;
            }
            opts.limits.max_size = *n;
        } else if (arg == "--max-uploads") {
            // Only recently active uploads hold a descriptor; an idle session
            // is a few hundred bytes of table, so the bound is one of memory
            // and of the receive buffer, not of the descriptor limit.
            std::optional<int> n = cli::parse_number<int>(value, 1, 65536);
            if (!n) {
                error = "--max-uploads: '" + value + "' is not a count (1-65536)";
                return Parsed::Error;
            }
            opts.limits.max_uploads = *n;
        } else if (arg == "--max-uploads-per-host") {
            std::optional<int> n = cli::parse_number<int>(value, 1, 65536);
            if (!n) {
                error = "--max-uploads-per-host: '" + value + "' is not a count (1-65536)";
                return Parsed::Error;
            }
            opts.limits.max_uploads_per_host = *n;
        } else if (arg == "--max-partials-per-host") {
            // Each partial is a file in the partial folder: the bound keeps
            // one machine from filling it with names.
            std::optional<int> n = cli::parse_number<int>(value, 1, 1000000);
            if (!n) {
                error = "--max-partials-per-host: '" + value + "' is not a count (1-1000000)";
                return Parsed::Error;
            }
            opts.limits.max_partials_per_host = *n;
        } else if (arg == "--max-stored-per-host") {
            // Each stored file is a file of the disk: the bound keeps one
            // machine from using up its inodes with names.
            std::optional<int> n = cli::parse_number<int>(value, 1, 1000000);
            if (!n) {
                error = "--max-stored-per-host: '" + value + "' is not a count (1-1000000)";
                return Parsed::Error;
            }
            opts.limits.max_stored_per_host = *n;
        } else if (arg == "--partial-max-age") {
            // A century is "for ever" in all but name; 0 says it plainly.
            std::optional<int64_t> n = cli::parse_number<int64_t>(value, 0, 36500);
            if (!n) {
                error = "--partial-max-age: '" + value + "' is not a number of days (0-36500)";
                return Parsed::Error;
            }
            opts.partial_max_age_s = *n * 86400;
        } else if (arg == "--threads") {
            std::optional<int> n = cli::parse_number<int>(value, 1, MAX_THREADS);
            if (!n) {
                error = "--threads: '" + value + "' is not a count (1-64)";
                return Parsed::Error;
            }
            opts.threads = *n;
        } else if (arg == "--min-free") {
            // Bounded so that sums of sizes with it cannot overflow.
            std::optional<int64_t> n = cli::parse_number<int64_t>(value, 0, int64_t{1} << 50);
            if (!n) {
                error = "--min-free: '" + value + "' is not a size (0-2^50)";
                return Parsed::Error;
            }
            opts.limits.min_free = *n;
        } else if (arg == "--min-free-inodes") {
            std::optional<int64_t> n = cli::parse_number<int64_t>(value, 0, int64_t{1} << 50);
            if (!n) {
                error = "--min-free-inodes: '" + value + "' is not a count (0-2^50)";
                return Parsed::Error;
            }
            opts.limits.min_free_inodes = *n;
        } else {
            std::optional<int64_t> n = cli::parse_number<int64_t>(value, 1, 86400);
            if (!n) {
                error = "--idle-timeout: '" + value + "' is not a number of seconds (1-86400)";
                return Parsed::Error;
            }
            opts.limits.idle_ms = *n * 1000;
        }
    }
    if (opts.json && !status) {
        error = "--json goes with --status";
        return Parsed::Error;
    }
    // The service's other options may come along (the settings file's
    // RECEIVER_OPTS): the view reads only DIR.
    return status ? Parsed::Status : Parsed::Run;
}

}  // namespace receiver

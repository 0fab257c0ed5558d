/*
 * Describes each command-line option as one row of a table, and both reads the arguments and
 * prints the help from that table, so that an option added there is known to both. parse_options
 * finds the row of an argument, checks the value by what the row holds and passes it to the row's
 * setter, which writes into Options. usage_text walks the same rows twice, once for the short
 * usage and once for the explained list. The table is built on first use and not changed after.
 */
#include "receiver/operate/options.h"

#include <arpa/inet.h>

#include <optional>

#include "cli/number.h"

namespace receiver {
namespace {

// --help's column of words after the options.
constexpr size_t HELP_COLUMN = 23;

// The builders fill OptionRow by position, so their values must stay in the order of its fields. A
// null arg is what tells parse_options that the option takes no value.
OptionRow flag(const char* name, void (*set)(Options&), const char* help, bool usage_line = false) {
    return {name, nullptr,    nullptr, 0,   0,       nullptr, nullptr,
            help, usage_line, false,   set, nullptr, nullptr};
}

// An option that ends the reading at once, whatever came with it or
// follows.
OptionRow ending(const char* name, const char* alias, void (*set)(Options&), const char* help) {
    // Built as a flag first, so set_flag is there when parse_options acts on ends. The alias may
    // be null; it is matched like the name but the help does not show it.
    OptionRow o = flag(name, set, help);
    o.alias = alias;
    o.ends = true;
    return o;
}

// least and most are the bounds used for checking, range is only their wording in the error
// message: whoever changes one has to change the other. A setter that narrows its number, as
// --port does to 16 bits, relies on those bounds.
OptionRow number(const char* name, const char* arg, int64_t least, int64_t most, const char* range,
                 const char* what, void (*set)(Options&, int64_t), const char* help,
                 bool usage_line = false) {
    return {name, nullptr,    arg,   least,   most, range,  what,
            help, usage_line, false, nullptr, set,  nullptr};
}

// what names the value in the message for an empty one ("--dir: empty folder name"). A null what
// has another meaning: the value must be an IPv4 address.
OptionRow text(const char* name, const char* arg, const char* what,
               void (*set)(Options&, const std::string&), const char* help,
               bool usage_line = false) {
    return {name, nullptr,    arg,   0,       0,       nullptr, what,
            help, usage_line, false, nullptr, nullptr, set};
}

// The order of the rows is the order in the usage and in the help. The setters capture nothing, as
// they are kept as plain function pointers. Some convert units on the way: an idle timeout of 60
// seconds is stored as 60000 ms, and a partial age of 7 days as 604800 s. The largest age, 36500
// days, is 3153600000 s, more than 32 bits signed can hold, so that product has to stay in
// int64_t.
std::vector<OptionRow> make_table() {
    std::vector<OptionRow> t = {
        // The value is checked as an address (see parse_options).
        text(
            "--bind", "ADDR", nullptr, [](Options& o, const std::string& v) { o.bind = v; },
            "IPv4 address to listen on (default 127.0.0.1;\n0.0.0.0 for every interface)"),
        number(
            "--port", "N", 0, 65535, "0-65535", "a port number",
            [](Options& o, int64_t n) { o.port = static_cast<uint16_t>(n); },
            "UDP port, 0 for any free one (default 9000)"),
        text(
            "--dir", "DIR", "folder name", [](Options& o, const std::string& v) { o.dir = v; },
            "storage folder, created if missing (default ./uploads)"),
        flag(
            "--quiet", [](Options& o) { o.quiet = true; },
            "log only the ready line, removals and errors"),
        number(
            "--max-size", "BYTES", 0, INT32_MAX, "0-2147483647", "a size",
            [](Options& o, int64_t n) { o.limits.max_size = n; },
            "refuse files larger than this (default 2147483647)", true),
        // Only recently active uploads hold a descriptor; an idle session
        // is a few hundred bytes of table, so the bound is one of memory
        // and of the receive buffer, not of the descriptor limit.
        number(
            "--max-uploads", "N", 1, 65536, "1-65536", "a count",
            [](Options& o, int64_t n) { o.limits.max_uploads = static_cast<int>(n); },
            "uploads received at once, 1-65536 (default 4096)"),
        number(
            "--max-uploads-per-host", "N", 1, 65536, "1-65536", "a count",
            [](Options& o, int64_t n) { o.limits.max_uploads_per_host = static_cast<int>(n); },
            "uploads at once from one machine, 1-65536;\n"
            "a further one closes that machine's least recently\n"
            "active upload, which stays resumable (default 4)",
            true),
        // Each partial is a file in the partial folder: the bound keeps
        // one machine from filling it with names.
        number(
            "--max-partials-per-host", "N", 1, 1000000, "1-1000000", "a count",
            [](Options& o, int64_t n) { o.limits.max_partials_per_host = static_cast<int>(n); },
            "broken-off uploads kept for one machine,\n"
            "1-1000000; past it that machine's least recently\n"
            "written one is removed (default 16)"),
        // Each stored file is a file of the disk: the bound keeps one
        // machine from using up its inodes with names.
        number(
            "--max-stored-per-host", "N", 1, 1000000, "1-1000000", "a count",
            [](Options& o, int64_t n) { o.limits.max_stored_per_host = static_cast<int>(n); },
            "names one machine may hold stored, 1-1000000;\n"
            "a new name past it is refused, a name it holds may\n"
            "always be uploaded again (default 64)",
            true),
        number(
            "--idle-timeout", "SECONDS", 1, 86400, "1-86400", "a number of seconds",
            [](Options& o, int64_t n) { o.limits.idle_ms = n * 1000; },
            "close an upload silent this long; it stays\nresumable (default 60)"),
        flag(
            "--shared-names", [](Options& o) { o.shared_names = true; },
            "know an upload by name and size alone, whatever\n"
            "machine sends it, and keep it as DIR/NAME: for a\n"
            "single client whose address changes between runs;\n"
            "--max-partials-per-host and --max-stored-per-host\n"
            "then bound all partials and all stored files",
            true),
        // A century is "for ever" in all but name; 0 says it plainly.
        number(
            "--partial-max-age", "DAYS", 0, 36500, "0-36500", "a number of days",
            [](Options& o, int64_t n) { o.partial_max_age_s = n * 86400; },
            "remove a broken-off upload not written for\n"
            "this long, 0 to keep them for ever (default 7)"),
        // Bounded so that sums of sizes with it cannot overflow.
        number(
            "--min-free", "BYTES", 0, int64_t{1} << 50, "0-2^50", "a size",
            [](Options& o, int64_t n) { o.limits.min_free = n; },
            "refuse an upload that would leave less free space\n"
            "on DIR's file system (default 67108864)",
            true),
        number(
            "--min-free-inodes", "N", 0, int64_t{1} << 50, "0-2^50", "a count",
            [](Options& o, int64_t n) { o.limits.min_free_inodes = n; },
            "refuse a new upload that would leave fewer free inodes\n"
            "on DIR's file system (default 1024; none is refused\n"
            "where the file system counts no inodes)"),
        text(
            "--metrics-file", "PATH", "file name",
            [](Options& o, const std::string& v) { o.metrics_file = v; },
            "write figures for Prometheus (node_exporter's\n"
            "textfile collector) to PATH every 15 s and at stop",
            true),
        number(
            "--threads", "N", 1, MAX_THREADS, "1-64", "a count",
            [](Options& o, int64_t n) { o.threads = static_cast<int>(n); },
            "event loops, 1-64, each serving a share of the client\n"
            "machines by address (default: the processors it may\n"
            "run on, at most 8); one with --shared-names"),
        // The service's other options may come along (the settings file's
        // RECEIVER_OPTS): the view reads only DIR.
        flag(
            "--status", [](Options& o) { o.action = Action::Status; },
            "print what DIR holds, per machine and file, and end;\n"
            "reads only, beside a running receiver or none"),
        flag(
            "--json", [](Options& o) { o.json = true; },
            "the same as JSON, for scripts (with --status)"),
        // Like the view, it goes with the service's other options.
        flag(
            "--probe", [](Options& o) { o.action = Action::Probe; },
            "ask the receiver on ADDR and N whether it answers,\n"
            "within 1 s, and end: 0 when it does, else 1 (for\n"
            "health checkers; it leaves no line and no file)"),
        ending(
            "--help", "-h", [](Options& o) { o.action = Action::Help; }, "print this text"),
        ending(
            "--version", nullptr, [](Options& o) { o.action = Action::Version; },
            "print the version"),
    };
    return t;
}

// "[--opt ARG]" as the usage shows an option.
std::string in_brackets(const OptionRow& o) {
    // An option without an argument gives just its name, as in [--quiet].
    return std::string("[") + o.name + (o.arg != nullptr ? std::string(" ") + o.arg : "") + "]";
}

}  // namespace

const std::vector<OptionRow>& options_table() {
    // Built once, even when threads ask at the same time, and kept until the program ends, so
    // pointers to its rows stay valid.
    static const std::vector<OptionRow> table = make_table();
    return table;
}

std::string usage_text(const std::string& program) {
    // "usage: " is 7 characters and the space after the program's name one more, so a continued
    // line starts under the first option. For a name of 8 letters that is 16 spaces.
    const std::string indent(program.size() + 8, ' ');
    std::string out = "usage: " + program;
    for (const OptionRow& o : options_table()) {
        // The status view and the options that only print come after.
        const std::string name = o.name;
        // Left out of this first form only; the list of explanations further down has them all.
        if (o.ends || name == "--status" || name == "--json" || name == "--probe") continue;
        // Line breaks are not worked out from the width: a row marked usage_line starts a new
        // line, and the others follow on the current one.
        out += o.usage_line ? "\n" + indent : " ";
        out += in_brackets(o);
    }
    out += "\n       " + program + " --status [--dir DIR] [--json]\n" + "       " + program +
           " --probe [--bind ADDR] [--port N]\n" +
           "Receives uploads over UDP and keeps them in DIR, in a folder per client\n"
           "machine (DIR/ADDR/NAME); broken-off uploads are kept in DIR/.partial and\n"
           "resumed when a client on the same machine asks again.\n";
    for (const OptionRow& o : options_table()) {
        std::string head = std::string("  ") + o.name;
        if (o.arg != nullptr) head += std::string(" ") + o.arg;
        // "  --bind ADDR" is 13 characters and gets 10 spaces to reach column 23. "
        // --max-uploads-per-host N" is 26, too long for the column, so its text follows after two
        // spaces. The comparison comes first because the subtraction is unsigned and would wrap
        // for a long head.
        head += head.size() + 2 <= HELP_COLUMN ? std::string(HELP_COLUMN - head.size(), ' ') : "  ";
        out += head;
        // Help texts carry their own line breaks; each one is followed by the column's width in
        // spaces, to keep the words aligned.
        for (const char* c = o.help; *c != 0; ++c) {
            out += *c;
            if (*c == '\n') out += std::string(HELP_COLUMN, ' ');
        }
        out += '\n';
    }
    return out +
           "Runs until SIGINT or SIGTERM; closes the uploads under way (partials kept)\n"
           "when its address leaves the host or on SIGUSR1.\n";
}

// Reads from left to right and stops at the first error, with opts keeping what was set before it.
// An option given twice takes its later value, since each setter just overwrites. argv[0], the
// program's name, is skipped.
bool parse_options(int argc, const char* const* argv, Options* opts, std::string* err) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        std::string value;
        bool has_value = false;
        size_t eq = arg.find('=');
        // Splits at the first equals sign, so "--dir=a=b" gives the folder a=b. Only arguments
        // with two dashes are split: "-h=x" stays whole and is unknown.
        if (arg.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = arg.substr(eq + 1);
            arg.resize(eq);
            has_value = true;
        }
        const OptionRow* row = nullptr;
        // Names match only in full; a shortened option is unknown. The loop does not stop at a
        // match, so names and aliases must be unique in the table.
        for (const OptionRow& o : options_table())
            if (arg == o.name || (o.alias != nullptr && arg == o.alias)) row = &o;
        if (row == nullptr) {
            *err = "unknown argument '" + std::string(argv[i]) + "' (see --help)";
            return false;
        }
        // Comes before the checks on values, so "--help=x" works too, and returns past the --json
        // check at the end. An error further left still wins: "--port x --help" fails at the port,
        // "--help --port x" prints the help.
        if (row->ends) {
            row->set_flag(*opts);
            return true;
        }
        if (row->arg == nullptr) {
            if (has_value) {
                *err = "option " + arg + " takes no value";
                return false;
            }
            row->set_flag(*opts);
            continue;
        }
        // has_value keeps "--dir=" apart from "--dir": the first has an empty value, refused
        // below, and the second takes the next argument, whatever it looks like. The ++i keeps
        // that argument from being read as an option.
        if (!has_value) {
            if (i + 1 >= argc) {
                *err = "option " + arg + " needs a value";
                return false;
            }
            value = argv[++i];
        }
        // The setter that is present decides the kind of value. For "--port x" the message reads
        // "--port: 'x' is not a port number (0-65535)", put together from the row's what and
        // range.
        if (row->set_number != nullptr) {
            std::optional<int64_t> n = cli::parse_number<int64_t>(value, row->least, row->most);
            if (!n) {
                *err = arg + ": '" + value + "' is not " + row->what + " (" + row->range + ")";
                return false;
            }
            row->set_number(*opts, *n);
            continue;
        }
        // Must come before the test for an empty value, whose message would add a null what to a
        // string. inet_pton takes dotted numbers only, so a host name such as localhost is
        // refused, and so is an empty address.
        if (row->what == nullptr) {
            in_addr a;
            if (inet_pton(AF_INET, value.c_str(), &a) != 1) {
                *err = arg + ": '" + value + "' is not an IPv4 address";
                return false;
            }
        } else if (value.empty()) {
            *err = arg + ": empty " + row->what;
            return false;
        }
        row->set_text(*opts, value);
    }
    // Checked after the loop so that the order does not matter: "--json --status" is as good as
    // "--status --json". A later --probe replaces the action, and then --json is refused.
    if (opts->json && opts->action != Action::Status) {
        *err = "--json goes with --status";
        return false;
    }
    return true;
}

}  // namespace receiver

#include "receiver/operate/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace receiver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// What the command line asks for, or that it is refused.
enum class Parsed { Run, Status, Probe, Help, Version, Error };

Parsed parse(std::vector<const char*> args, Options& o, std::string& error) {
    args.insert(args.begin(), "receiver");
    if (!parse_options(static_cast<int>(args.size()), args.data(), &o, &error))
        return Parsed::Error;
    switch (o.action) {
    case Action::Status: return Parsed::Status;
    case Action::Probe: return Parsed::Probe;
    case Action::Help: return Parsed::Help;
    case Action::Version: return Parsed::Version;
    case Action::Run: break;
    }
    return Parsed::Run;
}

TEST(ParseOptions, DefaultsWithoutArguments) {
    Options o;
    std::string error;
    ASSERT_EQ(parse({}, o, error), Parsed::Run);
    EXPECT_EQ(o.bind, "127.0.0.1");
    EXPECT_EQ(o.port, 9000);
    EXPECT_EQ(o.dir, "./uploads");
    EXPECT_FALSE(o.quiet);
    EXPECT_FALSE(o.shared_names);
    EXPECT_EQ(o.limits.max_size, INT32_MAX);
    EXPECT_EQ(o.limits.max_uploads, 4096);
    EXPECT_EQ(o.limits.max_uploads_per_host, 4);
    EXPECT_EQ(o.limits.max_partials_per_host, 16);
    EXPECT_EQ(o.partial_max_age_s, 7 * 86400);
    EXPECT_EQ(o.limits.min_free, 64 << 20);
    EXPECT_EQ(o.limits.min_free_inodes, 1024);
    EXPECT_EQ(o.limits.max_stored_per_host, 64);
    EXPECT_EQ(o.metrics_file, "");
}

TEST(ParseOptions, TakesEveryOptionInBothForms) {
    Options o;
    std::string error;
    ASSERT_EQ(parse({"--bind",
                     "0.0.0.0",
                     "--port=9100",
                     "--dir",
                     "/srv/up",
                     "--quiet",
                     "--max-size=1000",
                     "--max-uploads",
                     "3",
                     "--idle-timeout=5",
                     "--shared-names",
                     "--partial-max-age",
                     "0",
                     "--min-free=1000000",
                     "--min-free-inodes",
                     "0",
                     "--max-stored-per-host=9",
                     "--max-uploads-per-host=2",
                     "--max-partials-per-host",
                     "7",
                     "--metrics-file",
                     "/var/lib/prometheus/node-exporter/udp-upload.prom",
                     "--threads=3"},
                    o, error),
              Parsed::Run)
        << error;
    EXPECT_EQ(o.bind, "0.0.0.0");
    EXPECT_EQ(o.port, 9100);
    EXPECT_EQ(o.dir, "/srv/up");
    EXPECT_TRUE(o.quiet);
    EXPECT_TRUE(o.shared_names);
    EXPECT_EQ(o.limits.max_size, 1000);
    EXPECT_EQ(o.limits.max_uploads, 3);
    EXPECT_EQ(o.limits.max_uploads_per_host, 2);
    EXPECT_EQ(o.limits.max_partials_per_host, 7);
    EXPECT_EQ(o.limits.idle_ms, 5000);
    EXPECT_EQ(o.partial_max_age_s, 0);
    EXPECT_EQ(o.limits.min_free, 1000000);
    EXPECT_EQ(o.limits.min_free_inodes, 0);
    EXPECT_EQ(o.limits.max_stored_per_host, 9);
    EXPECT_EQ(o.metrics_file, "/var/lib/prometheus/node-exporter/udp-upload.prom");
    EXPECT_EQ(o.threads, 3);
}

// The view takes the service's own options too, as the settings file
// gives them, and reads only the folder.
TEST(ParseOptions, TheStatusViewWithTheServicesOptions) {
    Options o;
    std::string error;
    ASSERT_EQ(parse({"--status", "--bind", "0.0.0.0", "--dir=/srv/up", "--json"}, o, error),
              Parsed::Status)
        << error;
    EXPECT_EQ(o.dir, "/srv/up");
    EXPECT_TRUE(o.json);
    o = Options();
    ASSERT_EQ(parse({"--status"}, o, error), Parsed::Status);
    EXPECT_FALSE(o.json);
    // A health checker's probe goes by the address and port alone.
    o = Options();
    ASSERT_EQ(parse({"--dir=/srv/up", "--port", "9100", "--probe", "--bind", "10.0.0.5"}, o, error),
              Parsed::Probe)
        << error;
    EXPECT_EQ(o.bind, "10.0.0.5");
    EXPECT_EQ(o.port, 9100);
}

// The top of each count's range is taken, one past it refused (below).
TEST(ParseOptions, TakesTheLargestCounts) {
    Options o;
    std::string error;
    ASSERT_EQ(parse({"--max-uploads", "65536", "--max-uploads-per-host", "65536",
                     "--max-partials-per-host", "1000000", "--max-stored-per-host", "1000000",
                     "--min-free-inodes", "1125899906842624", "--threads", "64"},
                    o, error),
              Parsed::Run)
        << error;
    EXPECT_EQ(o.limits.max_uploads, 65536);
    EXPECT_EQ(o.limits.max_uploads_per_host, 65536);
    EXPECT_EQ(o.limits.max_partials_per_host, 1000000);
    EXPECT_EQ(o.limits.max_stored_per_host, 1000000);
    EXPECT_EQ(o.limits.min_free_inodes, int64_t{1} << 50);
    EXPECT_EQ(o.threads, 64);
}

TEST(ParseOptions, HelpWins) {
    Options o;
    std::string error;
    EXPECT_EQ(parse({"--port", "1", "--help"}, o, error), Parsed::Help);
    EXPECT_EQ(parse({"--port", "1", "--version"}, o, error), Parsed::Version);
}

TEST(ParseOptions, RefusesBadArgumentsNamingThem) {
    struct Case {
        std::vector<const char*> args;
        const char* named;  // must appear in the message
    } cases[] = {
        {{"--frobnicate"}, "--frobnicate"},
        {{"extra"}, "extra"},
        {{"--port"}, "--port"},
        {{"--port", "65536"}, "65536"},
        {{"--port", "-1"}, "-1"},
        {{"--port", "90x"}, "90x"},
        {{"--port", " 90"}, " 90"},
        {{"--port="}, "--port"},
        {{"--bind", "localhost"}, "localhost"},
        {{"--bind", "::1"}, "::1"},
        {{"--dir", ""}, "--dir"},
        {{"--max-size", "2147483648"}, "2147483648"},
        {{"--max-uploads", "0"}, "--max-uploads"},
        {{"--threads", "0"}, "--threads"},
        {{"--threads", "65"}, "65"},
        {{"--max-uploads", "65537"}, "65537"},
        {{"--max-uploads-per-host", "0"}, "--max-uploads-per-host"},
        {{"--max-uploads-per-host", "65537"}, "65537"},
        {{"--max-uploads-per-host"}, "--max-uploads-per-host"},
        {{"--max-partials-per-host", "0"}, "--max-partials-per-host"},
        {{"--max-partials-per-host", "1000001"}, "1000001"},
        {{"--max-partials-per-host", "+5"}, "+5"},
        {{"--max-partials-per-host=4x"}, "4x"},
        {{"--idle-timeout", "0"}, "--idle-timeout"},
        {{"--quiet=yes"}, "--quiet"},
        {{"--shared-names=1"}, "--shared-names"},
        {{"--partial-max-age", "-1"}, "-1"},
        {{"--partial-max-age", "1.5"}, "1.5"},
        {{"--min-free", "1125899906842625"}, "1125899906842625"},
        {{"--min-free-inodes", "1125899906842625"}, "1125899906842625"},
        {{"--min-free-inodes", "-1"}, "-1"},
        {{"--max-stored-per-host", "0"}, "--max-stored-per-host"},
        {{"--max-stored-per-host", "1000001"}, "1000001"},
        {{"--json"}, "--status"},
        {{"--status=1"}, "--status"},
        {{"--probe", "--json"}, "--status"},
        {{"--metrics-file="}, "--metrics-file"},
    };
    for (const auto& c : cases) {
        Options o;
        std::string error;
        EXPECT_EQ(parse(c.args, o, error), Parsed::Error) << c.named;
        EXPECT_THAT(error, HasSubstr(c.named));
        EXPECT_THAT(error, Not(HasSubstr("\n")));
    }
}

// A request line of the man page (".BI \\-\\-bind " ADDR"") as it reads: its
// words joined, as roff joins them in turn of fonts, quotes and escapes
// gone.
std::string as_read(const std::string& request) {
    std::string out;
    bool quoted = false;
    for (size_t i = request.find(' ') + 1; i > 0 && i < request.size(); ++i) {
        char c = request[i];
        if (c == '"')
            quoted = !quoted;
        else if (c == '\\' && i + 1 < request.size())
            out += request[++i];
        else if (c != ' ' || quoted)
            out += c;
    }
    return out;
}

TEST(OptionsTable, IsTheManPagesListOfOptions) {
    std::ifstream page(RECEIVER_MAN_PAGE);
    ASSERT_TRUE(page) << RECEIVER_MAN_PAGE;
    std::vector<std::string> listed;
    bool in_options = false, tagged = false;
    for (std::string line; std::getline(page, line);) {
        if (line.rfind(".SH ", 0) == 0) {
            in_options = line == ".SH OPTIONS";
        } else if (in_options && line == ".TP") {
            tagged = true;
        } else if (tagged) {
            listed.push_back(as_read(line));
            tagged = false;
        }
    }
    std::vector<std::string> table;
    for (const OptionRow& o : options_table())
        table.push_back(std::string(o.name) + (o.arg != nullptr ? std::string(" ") + o.arg : ""));
    EXPECT_EQ(listed, table);
}

}  // namespace
}  // namespace receiver

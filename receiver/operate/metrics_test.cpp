/*
 * Checks the metrics text by parsing it back and the file writer by using it in a temporary
 * folder. samples_of reads the text line by line against three patterns and returns the samples as
 * a map, which the first test compares whole, so that a missing or an extra sample fails it too.
 * The second test writes the same path twice and looks at content, mode and what is left in the
 * folder.
 */
#include "receiver/operate/metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>

#include "tests/support/files.h"

namespace receiver {
namespace {

using ::testing::HasSubstr;

using support::TempDir;

// Every sample of a text by its name with labels, each checked to follow
// the HELP and TYPE lines of its metric.
std::map<std::string, std::string> samples_of(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    std::string line, helped, typed;
    // The patterns must match a whole line, and metric names may hold no digits: a metric named
    // with one would be reported as not Prometheus text.
    static const std::regex help("# HELP (udp_upload_[a-z_]+) .+");
    static const std::regex type("# TYPE (udp_upload_[a-z_]+) (counter|gauge)");
    static const std::regex sample("(udp_upload_[a-z_]+)(\\{reason=\"[a-z0-9_]+\"\\})? (-?[0-9]+)");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, help)) {
            helped = m[1];
        } else if (std::regex_match(line, m, type)) {
            // helped is the name of the latest HELP line, so a TYPE line without its own HELP just
            // before it fails here.
            EXPECT_EQ(m[1], helped) << line;
            typed = m[1];
            if (m[2] == "counter") {
                // "_total" is six characters. The pattern asks for more than udp_upload_ in a
                // name, so the subtraction cannot wrap.
                EXPECT_EQ(typed.substr(typed.size() - 6), "_total") << line;
            }
        } else if (std::regex_match(line, m, sample)) {
            EXPECT_EQ(m[1], typed) << "a sample without its TYPE line: " << line;
            // emplace leaves an existing entry alone and returns false, which is how a sample
            // given twice shows.
            EXPECT_TRUE(out.emplace(m[1].str() + m[2].str(), m[3]).second) << "twice: " << line;
        } else {
            ADD_FAILURE() << "not Prometheus text: " << line;
        }
    }
    return out;
}

TEST(Metrics, EveryFigureWithItsHelpAndTypeAndReasonsAsLabels) {
    Figures f;
    f.start_time_s = 1797982801;
    f.active = 3;
    f.stored = 12;
    f.received = 123456789;
    f.partials = 5;
    f.partial_bytes = 4096;
    f.stored_files = 40;
    f.refused = {{"name has a path separator", 7},
                 {"this machine's uploads are all being stored", 1}};
    // A reason counted 0 times still gets its sample.
    f.dropped = {{"datagram is not 4364 bytes", 2}, {"receive buffer full", 0}};
    auto s = samples_of(metrics_text(f));
    EXPECT_EQ(
        s, (std::map<std::string, std::string>{
               {"udp_upload_start_time_seconds", "1797982801"},
               {"udp_upload_uploads_active", "3"},
               {"udp_upload_uploads_stored_total", "12"},
               {"udp_upload_received_bytes_total", "123456789"},
               {"udp_upload_partials", "5"},
               {"udp_upload_partial_bytes", "4096"},
               {"udp_upload_stored_files", "40"},
               {"udp_upload_refusals_total{reason=\"name_has_a_path_separator\"}", "7"},
               {"udp_upload_refusals_total{reason=\"this_machine_s_uploads_are_all_being_stored\"}",
                "1"},
               {"udp_upload_datagrams_dropped_total{reason=\"datagram_is_not_4364_bytes\"}", "2"},
               {"udp_upload_datagrams_dropped_total{reason=\"receive_buffer_full\"}", "0"},
           }));
}

TEST(Metrics, TheFileIsReplacedWholeAndReadableByTheCollector) {
    TempDir dir;
    const std::string path = dir.file("udp-upload.prom");
    // The service's umask would keep a new file from the collector.
    mode_t old = umask(0077);
    std::string err;
    // EXPECT rather than ASSERT, so that a failure here still reaches the line that puts the umask
    // back; it holds for the whole process. Under 0077 a file created with 0644 gets 0600, so the
    // mode check below passes only through fchmod.
    EXPECT_TRUE(write_file_atomically(path, "first\n", &err)) << err;
    EXPECT_TRUE(write_file_atomically(path, "second\n", &err)) << err;
    umask(old);
    EXPECT_EQ(support::read_file(path), "second\n");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(support::tree(dir.path()), std::vector<std::string>{"udp-upload.prom"})
        << "no temporary file left";
    // The missing folder makes the open of the temporary file fail, before anything is written.
    EXPECT_FALSE(write_file_atomically(dir.file("missing/x.prom"), "x\n", &err));
    EXPECT_THAT(err, HasSubstr("cannot create"));
}

}  // namespace
}  // namespace receiver

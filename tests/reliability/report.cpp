// Makes the reliability suite's report: adds up the figures that each test
// case recorded (one line of tab-separated fields per case, see rig.h) by
// profile and writes them as a Markdown table.
//
// Usage: reliability_report --clear DIR      (before the suite: empty DIR)
//        reliability_report DIR OUT.md LABEL  (after it)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
    int order = 0;
    std::string profile;
    // uploads, runs, received, dropped, duplicated, reordered, delayed,
    // corrupted, cut, completed, prefix, wrong: as recorded.
    long long n[12] = {};
};

bool parse(const std::string& line, Row& r) {
    std::istringstream in(line);
    std::string field;
    if (!std::getline(in, field, '\t')) return false;
    r.order = std::atoi(field.c_str());
    if (!std::getline(in, r.profile, '\t')) return false;
    for (long long& v : r.n) {
        if (!std::getline(in, field, '\t')) return false;
        v = std::atoll(field.c_str());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc == 3 && std::string(argv[1]) == "--clear") {
        std::error_code ec;
        fs::remove_all(argv[2], ec);
        fs::create_directories(argv[2], ec);
        if (ec) {
            std::fprintf(stderr, "reliability_report: cannot make %s: %s\n", argv[2],
                         ec.message().c_str());
            return 1;
        }
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: reliability_report --clear DIR | DIR OUT.md LABEL\n");
        return 2;
    }
    std::map<std::pair<int, std::string>, Row> rows;
    std::error_code ec;
    int cases = 0;
    for (const auto& e : fs::directory_iterator(argv[1], ec)) {
        if (e.path().extension() != ".tsv") continue;
        std::ifstream f(e.path());
        std::string line;
        Row r;
        if (!std::getline(f, line) || !parse(line, r)) {
            std::fprintf(stderr, "reliability_report: unreadable %s\n", e.path().c_str());
            continue;
        }
        ++cases;
        Row& sum = rows[{r.order, r.profile}];
        sum.order = r.order;
        sum.profile = r.profile;
        for (int i = 0; i < 12; ++i) sum.n[i] += r.n[i];
    }

    std::ostringstream out;
    out << "Reliability suite, " << argv[3] << ": " << cases << " test cases.\n\n"
        << "| Profile | Uploads | Client runs | Datagrams relayed | Dropped | Duplicated | "
           "Reordered | "
           "Delayed | Corrupted | Cut | Completed byte-identical | Ended early, exact prefix kept "
           "| "
           "Wrong results |\n"
        << "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n";
    long long wrong = 0;
    for (const auto& kv : rows) {
        const Row& r = kv.second;
        out << "| " << r.profile;
        for (long long v : r.n) out << " | " << v;
        out << " |\n";
        wrong += r.n[11];
    }
    std::ofstream file(argv[2], std::ios::trunc);
    file << out.str();
    std::fputs(out.str().c_str(), stdout);
    if (!file) {
        std::fprintf(stderr, "reliability_report: cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("\nwritten to %s%s\n", argv[2],
                wrong ? " (WRONG RESULTS: see the failed tests)" : "");
    return 0;
}

// Running the cross-built Windows client under wine, for the tests of the
// program and of its package.
//
// wine's sockets are created by the wineserver, not by the program, so a
// wineserver started in another network namespace would put the client on
// that namespace's loopback. Every test therefore gets a wine prefix of its
// own, which no wineserver serves yet: the one the test's wine starts is a
// child of the test, in the test's namespace, and ends with the test. The
// heavy part of a prefix (drive C:, some 600 MB) is made once and shared;
// each test copies only the registry, which wine writes to.
#ifndef TESTS_WINDOWS_WINE_H
#define TESTS_WINDOWS_WINE_H

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "tests/harness/process.h"
#include "tests/support/files.h"

namespace wine {

// Room for wine's start-up and close-down around the client's own run, which
// its waits bound to a few seconds in every case here but the dead link's
// twenty sends (some 14 seconds, 21 at most).
constexpr std::chrono::seconds WINE_LIMIT(60);

// Full path of `name` on PATH, or "".
std::string on_path(const std::string& name);

struct Tools {
    std::string env, wine, wineserver, wineboot;
};

const Tools& tools();

// CI sets UPLOAD_REQUIRE_WINE, so that a missing install or build fails
// instead of passing as skipped.
bool wine_required();

// The command line that runs a wine tool with `prefix` and `tmp` (where the
// wineserver keeps its socket), no display, so that a message box returns
// at once instead of waiting for a click, and wine's own diagnostics off.
std::vector<std::string> wine_argv(const std::string& prefix, const std::string& tmp,
                                   const std::string& tool, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env = {});

harness::RunResult run_wine(const std::string& prefix, const std::string& tmp,
                            const std::string& tool, const std::vector<std::string>& args,
                            const std::string& cwd, std::chrono::milliseconds limit = WINE_LIMIT);

std::string describe(const harness::RunResult& r);

// `utf8` as the Windows build writes it: code page 949 bytes, and every line
// end as CR LF, which the run-time library's text mode makes of "\n".
std::string console_bytes(const std::string& utf8);

// `ascii` as a version resource stores it: UTF-16LE.
std::string utf16(const std::string& ascii);

// The value of `key` in the version information of the program whose
// bytes are `exe` (CompanyName, Comments, ...), or "" when it has none.
std::string version_string(const std::string& exe, const std::string& key);

// The path wine's programs know `path` by: on drive Z:, the Linux root.
std::string windows_path(const std::string& path);

// Checks that every function `exe` imports is one that Windows XP SP3 has
// (xp_imports.txt), and that its header asks for no newer system; each
// fault fails the current test.
void expect_runs_on_xp(const std::string& exe);

// A test of the Windows build under wine, in a prefix of its own (prefix_,
// with tmp_ for the wineserver's socket) and a working folder work_. Skipped
// without a private loopback, wine or the .exe (failed, where wine is
// required).
class WineTest : public testing::Test {
protected:
    void SetUp() override;
    // Ends this prefix's wineserver, and with it every wine process of the
    // test, before the prefix is removed. Normally it is gone already.
    void TearDown() override;

    // Runs `exe` with `args` under wine in work_.
    harness::RunResult run_exe(const std::string& exe, const std::vector<std::string>& args);

    // Sets `path` to the program `name` of the Windows build's tests,
    // beside the .exe, or to "" when the build was made without them: the
    // test is then skipped (failed, where wine is required).
    void beside_exe(const std::string& name, std::string& path);

    support::TempDir dir_;
    std::string prefix_, tmp_, work_;
};

}  // namespace wine

#endif  // TESTS_WINDOWS_WINE_H

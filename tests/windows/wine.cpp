/*
 * Runs a cross-built Windows program under wine from a Linux test, and checks the version details
 * and imports of an .exe without running it. SetUp checks the prerequisites, has the shared
 * template prefix built if it is not ready, and lays out a small prefix for the test; run_exe and
 * TearDown then work there through run_wine, which starts the tool by way of env. A lock file
 * orders concurrent builders of the template, and a marker inside it, written last, tells later
 * ones to leave it alone.
 */
#include "tests/windows/wine.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "tests/harness/netns.h"

#ifndef UPLOAD_WINDOWS_EXE
#error "UPLOAD_WINDOWS_EXE must name the cross-built client"
#endif
#ifndef XP_IMPORTS
#error "XP_IMPORTS must name the list of the functions Windows XP SP3 has"
#endif
#ifndef UPLOAD_WINE_TEMPLATE
#error "UPLOAD_WINE_TEMPLATE must name the folder of the shared wine prefix"
#endif

namespace wine {

namespace fs = std::filesystem;

namespace {

// Why the tests cannot run here, or "".
std::string missing_prerequisite() {
    const Tools& t = tools();
    if (t.env.empty()) return "no env program on PATH";
    if (t.wine.empty() || t.wineserver.empty() || t.wineboot.empty())
        return "wine is not installed (it needs the packages wine and wine32:i386)";
    if (!support::file_exists(UPLOAD_WINDOWS_EXE))
        return std::string("no Windows build at ") + UPLOAD_WINDOWS_EXE +
               " (cmake --preset windows-i686 && cmake --build --preset windows-i686)";
    return "";
}

// Makes the shared prefix once: the first test to get here builds
// it while the others wait on the lock. Returns "" when it is ready.
std::string ensure_template() {
    const std::string tpl = UPLOAD_WINE_TEMPLATE;
    const std::string ready = tpl + "/.upload-template-ready";
    std::error_code ec;
    fs::create_directories(fs::path(tpl).parent_path(), ec);
    // The lock lies beside the template, not in it, because remove_all below would delete it and
    // let a later process lock a new file of the same name. O_CLOEXEC matters too: a wineserver
    // that inherited the descriptor would go on holding the lock after close.
    int lock = open((tpl + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
    if (lock < 0) return "open " + tpl + ".lock: " + std::strerror(errno);
    while (flock(lock, LOCK_EX) != 0 && errno == EINTR) {
    }
    std::string err;
    if (!support::file_exists(ready)) {
        // Without the marker, whatever is there comes from a build that failed or was cut short,
        // so it is started afresh.
        fs::remove_all(tpl, ec);
        support::TempDir tmp;
        harness::RunResult boot = run_wine(tpl, tmp.path(), tools().wineboot, {"-i"}, tmp.path(),
                                           std::chrono::seconds(240));
        // The registry is complete only once the wineserver has saved it.
        harness::RunResult wait = run_wine(tpl, tmp.path(), tools().wineserver, {"-w"}, tmp.path(),
                                           std::chrono::seconds(60));
        if (boot.status != 0 || boot.timed_out || !support::file_exists(tpl + "/system.reg")) {
            err = "wineboot -i failed: " + describe(boot);
        } else if (wait.status != 0 || wait.timed_out) {
            err = "wineserver -w failed: " + describe(wait);
        } else {
            support::write_file(ready, "");
        }
    }
    close(lock);
    return err;
}

// A prefix of the test's own in `dir`: its own registry, the shared drive C:
// and a drive list of its own, since wine rewrites that at every start.
void make_prefix(const std::string& dir) {
    const std::string tpl = UPLOAD_WINE_TEMPLATE;
    // Also makes `dir` itself. The calls here throw on failure, and copy_file does so when its
    // target exists, so `dir` must be new.
    fs::create_directories(dir + "/dosdevices");
    // .update-timestamp tells wine that the prefix is up to date; without it the first start would
    // run the prefix update again.
    for (const char* f : {"system.reg", "user.reg", "userdef.reg", ".update-timestamp"})
        fs::copy_file(tpl + "/" + f, dir + "/" + f);
    fs::create_directory_symlink(tpl + "/drive_c", dir + "/drive_c");
    fs::create_directory_symlink(tpl + "/drive_c", dir + "/dosdevices/c:");
    fs::create_directory_symlink("/", dir + "/dosdevices/z:");
}

}  // namespace

std::string on_path(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t from = 0;
    for (;;) {
        size_t to = dirs.find(':', from);
        // An empty entry means the current folder, as in a shell: with "/usr/bin::/bin", the name
        // env is tried as /usr/bin/env, ./env and /bin/env.
        std::string dir =
            dirs.substr(from, to == std::string::npos ? std::string::npos : to - from);
        std::string cand = (dir.empty() ? "." : dir) + "/" + name;
        if (access(cand.c_str(), X_OK) == 0) return cand;
        if (to == std::string::npos) return "";
        from = to + 1;
    }
}

const Tools& tools() {
    // Looked up once per process, so a later change of PATH has no effect.
    static const Tools t{on_path("env"), on_path("wine"), on_path("wineserver"),
                         on_path("wineboot")};
    return t;
}

bool wine_required() {
    const char* v = std::getenv("UPLOAD_REQUIRE_WINE");
    // Unset, empty and "0" mean no; any other value, even "no", means yes.
    return v != nullptr && *v != '\0' && std::strcmp(v, "0") != 0;
}

std::vector<std::string> wine_argv(const std::string& prefix, const std::string& tmp,
                                   const std::string& tool, const std::vector<std::string>& args,
                                   const std::vector<std::string>& env) {
    std::vector<std::string> argv = {tools().env, "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                     "WINEPREFIX=" + prefix, "TMPDIR=" + tmp, "WINEDEBUG=-all",
                                     // No offers to install Mono or Gecko.
                                     "WINEDLLOVERRIDES=mscoree,mshtml="};
    // These come after the defaults, so that an entry of the same name wins, and before the tool,
    // since env takes the first word without "=" as the command to run.
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(tool);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

harness::RunResult run_wine(const std::string& prefix, const std::string& tmp,
                            const std::string& tool, const std::vector<std::string>& args,
                            const std::string& cwd, std::chrono::milliseconds limit) {
    return harness::run_program(wine_argv(prefix, tmp, tool, args), cwd, limit);
}

std::string describe(const harness::RunResult& r) {
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") +
           "\nstdout: " + r.out + "\nstderr: " + r.err;
}

std::string console_bytes(const std::string& utf8) {
    std::string crlf;
    for (char c : utf8) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    iconv_t cd = iconv_open("CP949", "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv_open CP949: " << std::strerror(errno);
        return {};
    }
    // A UTF-8 character of one byte or more becomes at most two in CP949, so twice the length is
    // enough; the extra byte keeps the buffer non-empty for empty input.
    std::string out(crlf.size() * 2 + 1, '\0');
    char* in = &crlf[0];
    size_t in_left = crlf.size();
    char* to = &out[0];
    size_t to_left = out.size();
    if (iconv(cd, &in, &in_left, &to, &to_left) == static_cast<size_t>(-1))
        ADD_FAILURE() << "iconv: " << std::strerror(errno) << " in " << utf8;
    iconv_close(cd);
    // iconv has counted to_left down. For "a\n", crlf has 3 bytes and out 7; 4 stay unused, and 3
    // are kept.
    out.resize(out.size() - to_left);
    return out;
}

std::string utf16(const std::string& ascii) {
    std::string out;
    // Right for ASCII only, where the high byte is zero: "AB" becomes 41 00 42 00. No NUL is added
    // at the end.
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

std::string version_string(const std::string& exe, const std::string& key) {
    // A String record: its key in UTF-16LE with a NUL, padding to a 32-bit
    // boundary, then its value in UTF-16LE with a NUL.
    const std::string marked = utf16(key) + std::string(2, '\0');
    // The NUL in `marked` keeps a key from matching the start of a longer one. The first match in
    // the file counts.
    size_t at = exe.find(marked);
    if (at == std::string::npos) return "";
    at += marked.size();
    // The offset is rounded up from the start of the file: 102 becomes 104, and 104 stays.
    at += (4 - at % 4) % 4;
    std::string value;
    // Stops at a NUL unit or at the end of the bytes. Only low bytes are kept, which suits ASCII
    // values.
    for (; at + 1 < exe.size() && (exe[at] != '\0' || exe[at + 1] != '\0'); at += 2)
        value += exe[at];
    return value;
}

std::string windows_path(const std::string& path) {
    // Expects an absolute path: "/tmp/a" becomes "Z:\tmp\a".
    std::string win = "Z:" + path;
    std::replace(win.begin(), win.end(), '/', '\\');
    return win;
}

void expect_runs_on_xp(const std::string& exe) {
    std::string objdump = on_path("i686-w64-mingw32-objdump");
    if (objdump.empty()) objdump = on_path("objdump");
    ASSERT_FALSE(objdump.empty()) << "no objdump (package binutils-mingw-w64-i686)";
    std::set<std::string> allowed;
    {
        std::istringstream list(support::read_file(XP_IMPORTS));
        std::string line;
        // An entry reads "dll function" with the DLL in lower case, the form built from the dump
        // below.
        while (std::getline(list, line))
            if (!line.empty() && line[0] != '#') allowed.insert(line);
    }
    ASSERT_LT(50u, allowed.size()) << "an allow-list that short is not " << XP_IMPORTS;

    harness::RunResult dump = harness::run_program({objdump, "-p", exe}, "/");
    ASSERT_EQ(0, dump.status) << dump.err;
    std::istringstream text(dump.out);
    std::string line, dll;
    std::vector<std::string> imports, outside;
    std::string subsystem;
    static const std::regex dll_line("\tDLL Name: (.+)");
    static const std::regex entry("\t[0-9a-f]+\t +[0-9]+ +(\\S+)");
    static const std::regex version("MajorSubsystemVersion\t([0-9]+)");
    std::smatch m;
    // `dll` is the state of this loop: a DLL Name line sets it, a blank line clears it, and table
    // rows count as imports only in between. Under KERNEL32.dll, a row ending in GetLastError
    // gives "kernel32.dll GetLastError".
    while (std::getline(text, line)) {
        if (std::regex_match(line, m, dll_line)) {
            dll = m[1].str();
            std::transform(dll.begin(), dll.end(), dll.begin(),
                           [](unsigned char ch) { return std::tolower(ch); });
        } else if (line.empty()) {
            dll.clear();
        } else if (!dll.empty() && std::regex_match(line, m, entry)) {
            imports.push_back(dll + " " + m[1].str());
            if (!allowed.count(imports.back())) outside.push_back(imports.back());
        } else if (std::regex_search(line, m, version)) {
            subsystem = m[1].str();
        }
    }
    // If objdump's layout fits none of the patterns, nothing is collected, and the check for
    // outside imports would pass on an empty list.
    EXPECT_LT(20u, imports.size()) << "no import table read from:\n" << dump.out;
    std::string list;
    for (const std::string& o : outside) list += "\n  " + o;
    EXPECT_TRUE(outside.empty())
        << "imports that Windows XP SP3 lacks, or not yet checked against it "
        << "(once checked, add them to " << XP_IMPORTS << "):" << list;
    ASSERT_FALSE(subsystem.empty()) << dump.out;
    EXPECT_LE(std::stoi(subsystem), 5) << "the header asks for a Windows newer than XP (5.1)";
}

void WineTest::SetUp() {
    REQUIRE_PRIVATE_LOOPBACK();
    std::string missing = missing_prerequisite();
    if (!missing.empty()) {
        if (wine_required()) FAIL() << missing << " (UPLOAD_REQUIRE_WINE is set)";
        GTEST_SKIP() << missing << "; Windows end-to-end test skipped";
    }
    ASSERT_EQ("", ensure_template());
    prefix_ = dir_.file("prefix");
    tmp_ = dir_.file("tmp");
    work_ = dir_.file("work");
    fs::create_directory(tmp_);
    fs::create_directory(work_);
    make_prefix(prefix_);
}

void WineTest::TearDown() {
    // gtest calls TearDown after a failed or skipped SetUp too; an empty prefix_ means there is no
    // wineserver to end.
    if (prefix_.empty()) return;
    // The result is ignored, since -k also reports failure when no server is running. The wait
    // that follows keeps a live server from writing into a folder being removed.
    run_wine(prefix_, tmp_, tools().wineserver, {"-k"}, work_);
    harness::RunResult w = run_wine(prefix_, tmp_, tools().wineserver, {"-w"}, work_);
    EXPECT_FALSE(w.timed_out) << "the wineserver of " << prefix_ << " did not end";
}

harness::RunResult WineTest::run_exe(const std::string& exe, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {exe};
    argv.insert(argv.end(), args.begin(), args.end());
    harness::RunResult r = run_wine(prefix_, tmp_, tools().wine, argv, work_);
    EXPECT_FALSE(r.timed_out) << describe(r);
    return r;
}

void WineTest::beside_exe(const std::string& name, std::string& path) {
    path = fs::path(UPLOAD_WINDOWS_EXE).parent_path().string() + "/" + name;
    if (support::file_exists(path)) return;
    const std::string missing = path;
    // Cleared before the macros below, which return from this function alone: the caller sees the
    // empty path and has to stop by itself.
    path.clear();
    if (wine_required()) FAIL() << "no " << missing << " (UPLOAD_REQUIRE_WINE is set)";
    GTEST_SKIP() << "no " << missing << " (the Windows build was made without its tests); skipped";
}

}  // namespace wine

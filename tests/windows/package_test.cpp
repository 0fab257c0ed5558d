// The Windows client's package beside the .exe: README.txt, which explains
// every line and status to an administrator; upload.cmd, which runs the
// client unattended under wine's cmd; and the signing of the .exe with a
// site's certificate.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/client/scenarios.h"
#include "tests/harness/fake_receiver.h"
#include "tests/harness/process.h"
#include "tests/support/bytes.h"
#include "tests/support/client_lines.h"
#include "tests/support/files.h"
#include "tests/windows/wine.h"

#if !defined(UPLOAD_WINDOWS_PACKAGE_DIR) || !defined(UPLOAD_SIGN_SCRIPT) || !defined(CMAKE_COMMAND)
#error "UPLOAD_WINDOWS_PACKAGE_DIR, UPLOAD_SIGN_SCRIPT and CMAKE_COMMAND must be defined"
#endif

namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using wine::console_bytes;
using wine::describe;

namespace fs = std::filesystem;

// A status as upload.cmd names it.
struct Status {
    int status;
    const char* word;
};

// The statuses of the two schemes a build can have, which scripts rely on.
const std::vector<Status> DEFAULT_SCHEME = {{0, "finished"}, {1, "not-sent"}, {-1, "failed"}};
const std::vector<Status> DISTINCT_SCHEME = {{0, "stored"},    {1, "already-held"},
                                             {2, "cancelled"}, {3, "no-answer"},
                                             {4, "refused"},   {-1, "failed"}};

// A program and the package texts that go with it.
struct Build {
    std::string exe, package;
    bool distinct = false;  // its statuses' scheme, as its version resource names it
};

class WindowsPackage : public wine::WineTest {
protected:
    // The package's texts as the Windows build made them beside the site's
    // uploader.exe, and those it would make for the tests'
    // uploader_distinct.exe, so that both schemes are read and run.
    void SetUp() override {
        WineTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        std::string distinct;
        beside_exe("uploader_distinct.exe", distinct);
        if (distinct.empty()) return;
        const std::string dir = UPLOAD_WINDOWS_PACKAGE_DIR;
        for (Build b : {Build{UPLOAD_WINDOWS_EXE, dir}, Build{distinct, dir + "-distinct"}}) {
            for (const char* name : {"README.txt", "upload.cmd"}) {
                const std::string path = b.package + "/" + name;
                if (support::file_exists(path)) continue;
                if (wine::wine_required())
                    FAIL() << "no " << path << " (UPLOAD_REQUIRE_WINE is set)";
                GTEST_SKIP() << "no " << path << " (configure the Windows build); skipped";
            }
            const std::string comments =
                wine::version_string(support::read_file(b.exe), "Comments");
            b.distinct = comments.find("(distinct scheme)") != std::string::npos;
            ASSERT_TRUE(b.distinct || comments.find("(default scheme)") != std::string::npos)
                << b.exe << "'s comments name no status scheme: " << comments;
            builds_.push_back(b);
        }
    }

    static const std::vector<Status>& scheme(const Build& b) {
        return b.distinct ? DISTINCT_SCHEME : DEFAULT_SCHEME;
    }

    // The word upload.cmd prints for `status` in the build's scheme.
    static std::string word(const Build& b, int status) {
        for (const Status& s : scheme(b))
            if (s.status == status) return s.word;
        ADD_FAILURE() << "no status " << status << " in the scheme";
        return "";
    }

    static std::string package_file(const Build& b, const std::string& name) {
        return support::read_file(b.package + "/" + name);
    }

    std::vector<Build> builds_;
};

// README.txt is read once by the administrator: Notepad must take it for
// UTF-8 on any Windows, and it must name every line the program prints and
// every status this build returns.
TEST_F(WindowsPackage, ReadmeExplainsEveryLineAndStatusOfTheBuild) {
    for (const Build& b : builds_) {
        SCOPED_TRACE(b.package);
        const std::string readme = package_file(b, "README.txt");
        EXPECT_EQ(0u, readme.rfind("\xef\xbb\xbf", 0)) << "no UTF-8 byte-order mark";
        EXPECT_FALSE(std::regex_search(readme, std::regex("(^|[^\r])\n")))
            << "a line without CR LF";

        namespace lines = support::lines;
        const std::string fixed[] = {
            std::string(lines::ALREADY_HELD).substr(0, std::string(lines::ALREADY_HELD).find('\n')),
            lines::REJECTED, lines::CANCELLED, lines::UNMEASURABLE, lines::OPEN_FAILED_PREFIX,
            lines::ELAPSED_PREFIX, lines::RATE_PREFIX, lines::ACK_PREFIX, lines::DONE_PREFIX,
            // The fixed part of the lines that carry a figure.
            lines::bad_reply(0).substr(0, lines::bad_reply(0).find('0')),
            lines::refused(0).substr(0, lines::refused(0).find('0')),
            lines::too_large(0).substr(0, lines::too_large(0).find('0')),
            // Every label of a socket error's report.
            "[socket()]", "[setsockopt()]", "[connect()]", "[send()]", "[recv()]"};
        for (std::string line : fixed) {
            if (!line.empty() && line.back() == '\n') line.pop_back();
            EXPECT_THAT(readme, HasSubstr(line)) << "README.txt does not explain " << line;
        }

        for (const Status& s : scheme(b)) {
            char row[64];
            std::snprintf(row, sizeof row, "\r\n%4d  %s: ", s.status, s.word);
            EXPECT_THAT(readme, HasSubstr(row)) << "no row for status " << s.status;
        }
        // How to read a code page 949 log without a Korean Windows, and how to
        // start the wrapper unattended.
        for (const char* how : {"chcp 949 & type ", "[Text.Encoding]::GetEncoding(949)",
                                "schtasks /create ", "call \"C:\\Clips\\upload.cmd\""})
            EXPECT_THAT(readme, HasSubstr(how));
    }
}

// upload.cmd, started from another folder as a task or a script starts it,
// runs the uploader in its own folder, appends all it prints to upload.log
// there, and ends with one result line and the uploader's status.
TEST_F(WindowsPackage, WrapperLogsEachRunAndReturnsTheUploadersStatus) {
    for (const Build& b : builds_) {
        SCOPED_TRACE(b.package);
        const std::string folder = work_ + "/clips" + (b.distinct ? "-distinct" : "");
        fs::create_directory(folder);
        support::write_file(folder + "/upload.cmd", package_file(b, "upload.cmd"));
        fs::copy_file(b.exe, folder + "/uploader.exe");
        const std::string file = support::pattern_bytes(10240, 9);
        support::write_file(folder + "/test.avi", file);

        struct Case {
            const char* note;
            harness::Script script;
            std::string line;  // what the uploader's log must hold
            int status_default, status_distinct;
        } cases[] = {
            {"stored", harness::honest_receiver(0), support::lines::done(10240), 0, 0},
            {"refused", scenarios::answer_request(-1), support::lines::refused(-1), 1, 4},
        };
        std::string log_before;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.note);
            const int status = b.distinct ? c.status_distinct : c.status_default;
            harness::FakeReceiver rx(c.script);
            ASSERT_EQ("", rx.error());
            harness::RunResult r =
                wine::run_wine(prefix_, tmp_, wine::tools().wine,
                               {"cmd", "/c", wine::windows_path(folder + "/upload.cmd")}, work_);
            rx.stop();
            const std::string result = "upload result: " + word(b, status) + " (status " +
                                       std::to_string(status) + ")\r\n";
            EXPECT_EQ(status & 0xff, r.status) << describe(r);
            EXPECT_EQ(result, r.out) << describe(r);

            const std::string log = support::read_file(folder + "/upload.log");
            ASSERT_THAT(log, StartsWith(log_before)) << "the log was not appended to";
            const std::string run = log.substr(log_before.size());
            EXPECT_THAT(run, StartsWith("=== ")) << run;
            EXPECT_THAT(run,
                        HasSubstr(": uploader.exe in \"" + wine::windows_path(folder) + "\"\r\n"))
                << run;
            EXPECT_THAT(run, HasSubstr(console_bytes(c.line))) << run;
            EXPECT_THAT(run, EndsWith(result)) << run;
            log_before = log;
        }
    }
}

// A site's code-signing certificate signs the .exe (SHA-256); the signature
// holds, and the signed program still loads on Windows XP and uploads.
TEST_F(WindowsPackage, SignedExeVerifiesRunsOnXpAndUploads) {
    const std::string openssl = wine::on_path("openssl");
    const std::string osslsigncode = wine::on_path("osslsigncode");
    if (openssl.empty() || osslsigncode.empty()) {
        const char* why = "no openssl or osslsigncode (apt-get install openssl osslsigncode)";
        if (wine::wine_required()) FAIL() << why << " (UPLOAD_REQUIRE_WINE is set)";
        GTEST_SKIP() << why << "; signing test skipped";
    }
    support::TempDir keys;
    // A throw-away self-signed code-signing certificate, and another that
    // signed nothing, in a PKCS#12 file locked by a password in a file.
    auto make_certificate = [&](const std::string& name) {
        harness::RunResult r = harness::run_program(
            {openssl, "req", "-x509", "-newkey", "rsa:2048", "-sha256", "-nodes", "-days", "2",
             "-subj", "/CN=udp-upload " + name, "-addext", "extendedKeyUsage=codeSigning",
             "-addext", "keyUsage=critical,digitalSignature", "-keyout", keys.file(name + ".key"),
             "-out", keys.file(name + ".pem")},
            keys.path());
        ASSERT_EQ(0, r.status) << describe(r);
    };
    make_certificate("signer");
    make_certificate("stranger");
    support::write_file(keys.file("password"), "not on any command line\n");
    harness::RunResult p12 =
        harness::run_program({openssl, "pkcs12", "-export", "-inkey", keys.file("signer.key"),
                              "-in", keys.file("signer.pem"), "-out", keys.file("site.p12"),
                              "-passout", "file:" + keys.file("password")},
                             keys.path());
    ASSERT_EQ(0, p12.status) << describe(p12);

    const std::string signed_exe = work_ + "/uploader.exe";
    harness::RunResult sign =
        harness::run_program({CMAKE_COMMAND, "-DIN=" UPLOAD_WINDOWS_EXE, "-DOUT=" + signed_exe,
                              "-DPKCS12=" + keys.file("site.p12"),
                              "-DPASSWORD_FILE=" + keys.file("password"), "-P", UPLOAD_SIGN_SCRIPT},
                             keys.path());
    ASSERT_EQ(0, sign.status) << describe(sign);
    EXPECT_TRUE(support::read_file(signed_exe) != support::read_file(UPLOAD_WINDOWS_EXE));

    auto verify = [&](const std::string& ca) {
        return harness::run_program(
            {osslsigncode, "verify", "-CAfile", keys.file(ca + ".pem"), "-in", signed_exe},
            keys.path());
    };
    harness::RunResult ok = verify("signer");
    EXPECT_EQ(0, ok.status) << describe(ok);
    EXPECT_THAT(ok.out, HasSubstr("Message digest algorithm  : SHA256")) << ok.out;
    EXPECT_THAT(ok.out, HasSubstr("Signature verification: ok")) << ok.out;
    harness::RunResult stranger = verify("stranger");
    EXPECT_NE(0, stranger.status) << "verified by a certificate that signed nothing";

    wine::expect_runs_on_xp(signed_exe);

    support::TempDir store;
    const std::string file = support::pattern_bytes(50000, 10);
    support::write_file(work_ + "/test.avi", file);
    harness::BackgroundProcess receiver;
    ASSERT_TRUE(harness::start_receiver_at(receiver, "127.0.0.1", store.path())) << receiver.err();
    harness::RunResult r = run_exe(signed_exe, {});
    EXPECT_EQ(0, r.status) << describe(r);
    EXPECT_THAT(r.out, HasSubstr(console_bytes(support::lines::done(50000)))) << r.out;
    EXPECT_TRUE(support::same_bytes(support::read_file(store.file("127.0.0.1/test.avi")), file));
}

}  // namespace

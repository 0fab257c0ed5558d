// Uploads of every size that matters through a link with each fault
// profile: every client run must end complete with a byte-identical stored
// file, or early with an exact prefix kept that a later run resumes.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "tests/harness/netns.h"
#include "tests/reliability/rig.h"
#include "tests/support/bytes.h"

namespace {

using reliability::Figures;
using reliability::Rig;

struct Profile {
    const char* id;    // in the test's name
    const char* name;  // in the report
    std::vector<std::string> relay_args;
};

// The test build waits 10 ms for a chunk's reply on a fast link, twice as
// long after each time-out, at most 200 ms. Delays of 20-120 ms therefore
// outlast the first wait, and the late reply comes while a resend of the
// chunk waits, where it must count for that resend and nothing else.
// Reordering holds a datagram back until the next one of its direction has
// gone, which in a stop-and-wait upload is the resend after a time-out.
const Profile PROFILES[] = {
    {"none", "no faults", {}},
    {"loss5", "5% loss each way", {"--both", "drop=0.05"}},
    {"loss20", "20% loss each way", {"--both", "drop=0.2"}},
    {"dup20", "20% duplication each way", {"--both", "dup=0.2"}},
    {"reorder", "10% reordered each way", {"--both", "reorder=0.1", "--hold-ms", "1000"}},
    {"delay", "10% of replies delayed 20-120 ms", {"--down", "delay=0.1:20+100"}},
    {"corrupt", "5% of replies corrupted", {"--down", "corrupt=0.05"}},
    {"mixed",
     "all mixed",
     {"--both", "drop=0.05,dup=0.05,reorder=0.05", "--down", "delay=0.05:20+100,corrupt=0.05",
      "--hold-ms", "1000"}},
};

// Empty, one byte, either side of the small-file progress rule, either
// side of one chunk, and a file of 257 chunks whose last one is short.
const size_t SIZES[] = {0, 1, 1023, 1024, 4095, 4096, 4097, 1024 * 1024 + 17};

class FaultyLink : public testing::TestWithParam<std::tuple<size_t, size_t>> {};

TEST_P(FaultyLink, UploadEndsByteIdenticalOrAsAResumablePrefix) {
    REQUIRE_PRIVATE_LOOPBACK();
    const size_t p = std::get<0>(GetParam());
    const size_t s = std::get<1>(GetParam());
    const Profile& profile = PROFILES[p];
    const size_t size = SIZES[s];
    const uint64_t seed = reliability::seed_for(p * 100 + s);
    SCOPED_TRACE(std::string(profile.name) + ", " + std::to_string(size) + " bytes, relay seed " +
                 std::to_string(seed));

    Rig rig;
    rig.set_source(support::pattern_bytes(size, static_cast<unsigned>(seed)));
    ASSERT_NO_FATAL_FAILURE(rig.start_receiver());
    ASSERT_NO_FATAL_FAILURE(rig.start_relay(profile.relay_args, seed));
    Figures f(static_cast<int>(p), profile.name, 1);
    rig.upload_until_complete(f);
    rig.stop_relay(f.relay);
    rig.stop_receiver();
    reliability::record(f, testing::UnitTest::GetInstance()->current_test_info()->name());
    EXPECT_EQ(0, f.wrong);
    EXPECT_EQ(1, f.completed);
}

std::string case_name(const testing::TestParamInfo<std::tuple<size_t, size_t>>& info) {
    return std::string(PROFILES[std::get<0>(info.param)].id) + "_" +
           std::to_string(SIZES[std::get<1>(info.param)]);
}

INSTANTIATE_TEST_SUITE_P(Profiles, FaultyLink,
                         testing::Combine(testing::Range<size_t>(0, std::size(PROFILES)),
                                          testing::Range<size_t>(0, std::size(SIZES))),
                         case_name);

}  // namespace

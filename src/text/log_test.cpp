// The settlement log's lines, byte for byte.
#include "text/log.h"

#include "support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

namespace {

constexpr std::int64_t high = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t low = std::numeric_limits<std::int64_t>::min();

}  // namespace

TEST(LogLine, ASettlementIsOneTabSeparatedLineWithTheUndividedPartAndItsRecords) {
    // The expected undivided part is 2750 - 809 - 1141 = 800.
    LogEntry entry{logSettledEvent, "20261209", 3, 50, {.total = 2750, .busShare = 809, .metroShare = 1141}, 1, 3012};
    EXPECT_TRUE(sameBytes(logLine("2026-12-13T07:31:02+0900", entry, "/srv/fares/run/settle"),
                          "2026-12-13T07:31:02+0900\tsettled\t20261209\t3\t50\t2750\t809\t1141\t800\t1\t3012\t"
                          "/srv/fares/run/settle\n"));
    // A journal knows no record count; an empty date stays an empty field.
    LogEntry pending{logTakenOverEvent, "", -1, 34, {.total = 300, .busShare = -459, .metroShare = 759}, -1, 7};
    // 300 - (-459) - 759 = 0; the -1 record counts print "-", while the negative bus share prints
    // as -459.
    EXPECT_TRUE(sameBytes(logLine("T", pending, "/d"), "T\ttaken over\t\t-\t34\t300\t-459\t759\t0\t-\t7\t/d\n"));
}

TEST(LogLine, ControlBytesAndBackslashesCannotBreakTheLine) {
    // The literal is split so "26" cannot be read as more digits of the \x01 escape.
    LogEntry entry{logRecoveredEvent, "20\x01" "26", 0, 0, Sums{}, 0, 0};
    // Tab, line feed, backslash and 0x7f are escaped; the two bytes above 0x7f are copied raw.
    EXPECT_TRUE(sameBytes(logLine("T", entry, "/a\tb\nc\\d\x7f\xC7\xD1"),
                          "T\trecovered\t20\\x0126\t0\t0\t0\t0\t0\t0\t0\t0\t/a\\x09b\\x0ac\\x5cd\\x7f\xC7\xD1\n"));
    EXPECT_TRUE(sameBytes(logHoldLine("T", logHeldEvent, "open Account.txt: Is a directory", "/w\n"),
                          "T\theld\topen Account.txt: Is a directory\t/w\\x0a\n"));
    EXPECT_TRUE(sameBytes(logHoldLine("T", logHoldClearedEvent, "x", "/w"), "T\thold cleared\tx\t/w\n"));
}

TEST(LogLine, TheUndividedPartIsHeldAtTheBoundsNeverWrapped) {
    EXPECT_EQ(undividedPart({.total = 2750, .busShare = 809, .metroShare = 1141}), 800);
    EXPECT_EQ(undividedPart({.total = 300, .busShare = -459, .metroShare = 759}), 0);
    // A total held at a bound, less shares of either sign.
    EXPECT_EQ(undividedPart({.total = high, .busShare = -1, .metroShare = 0}), high);
    EXPECT_EQ(undividedPart({.total = low, .busShare = 1, .metroShare = 0}), low);
    // high - 2·high = -high, which lies inside the bounds and is returned unheld.
    EXPECT_EQ(undividedPart({.total = high, .busShare = high, .metroShare = high}), -high);
    // low - 2·high is below the lower bound, so it is held at low.
    EXPECT_EQ(undividedPart({.total = low, .busShare = high, .metroShare = high}), low);
    EXPECT_EQ(undividedPart({.total = high, .busShare = low, .metroShare = low}), high);
    EXPECT_EQ(undividedPart({.total = low, .busShare = low, .metroShare = 0}), 0);
    // Exact all the way, not held on the way: the shares cancel out.
    EXPECT_EQ(undividedPart({.total = high, .busShare = -1, .metroShare = 1}), high);
    EXPECT_EQ(undividedPart({.total = low, .busShare = 1, .metroShare = -1}), low);
    // 0 - high - low = -(2^63 - 1) + 2^63 = 1, exact only because the sum is done in 128 bits.
    EXPECT_EQ(undividedPart({.total = 0, .busShare = high, .metroShare = low}), 1);
    // high - high - (-5) = 5: the total cancels out, and nothing is held along the way.
    EXPECT_EQ(undividedPart({.total = high, .busShare = high, .metroShare = -5}), 5);
}

TEST(LogLine, TheTimeIsLocalWithItsZone) {
    // The current TZ is saved and restored afterwards, so later tests keep the process's zone.
    const char* saved = std::getenv("TZ");
    std::string before = saved == nullptr ? "" : saved;
    // 2026-12-12T22:31:02Z, nine hours east and five hours west.
    ::setenv("TZ", "UTC-9", 1);
    ::tzset();
    EXPECT_EQ(logTime(1797114662), "2026-12-13T07:31:02+0900");
    ::setenv("TZ", "UTC+5", 1);
    ::tzset();
    EXPECT_EQ(logTime(1797114662), "2026-12-12T17:31:02-0500");
    if (saved == nullptr)
        ::unsetenv("TZ");
    else
        ::setenv("TZ", before.c_str(), 1);
    ::tzset();
}

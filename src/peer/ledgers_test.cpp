// Checking the three ledgers against each other.
#include "peer/peer.h"

#include <gtest/gtest.h>

namespace {

// True when any problem contains `words` anywhere in it, so each test can pin one phrase of a
// message without matching the whole text.
bool mentions(const LedgerCheck& check, const std::string& words) {
    for (const std::string& p : check.problems)
        if (p.find(words) != std::string::npos) return true;
    return false;
}

}  // namespace

TEST(Ledgers, AgreeingLedgersGiveOneRowPerSettlement) {
    // Account.txt lines are date, bus, metro, total separated by tabs, and BusAccount.txt and
    // MetroAccount.txt each repeat the date and their own column; the second settlement has an
    // empty date and a negative bus share.
    LedgerCheck check = checkLedgers("20261209\t809\t1141\t1950\n\t-459\t759\t300\n",
                                     "20261209\t809\n\t-459\n", "20261209\t1141\n\t759\n");
    EXPECT_TRUE(check.problems.empty());
    ASSERT_EQ(check.rows.size(), 2u);
    EXPECT_EQ(check.rows[1].date, "");
    EXPECT_EQ(check.rows[1].bus, -459);
    EXPECT_EQ(check.rows[1].total, 300);
    // Each sum adds a column down the rows: total 1950 + 300 = 2250, bus 809 - 459 = 350, metro
    // 1141 + 759 = 1900.
    Sums sums = sumRows(check.rows);
    EXPECT_EQ(sums.total, 2250);
    EXPECT_EQ(sums.busShare, 350);
    EXPECT_EQ(sums.metroShare, 1900);
    // Three empty ledgers hold no settlements, and that counts as agreement.
    EXPECT_TRUE(checkLedgers("", "", "").problems.empty());
}

TEST(Ledgers, EveryDisagreementIsNamed) {
    LedgerCheck counts = checkLedgers("d\t1\t2\t3\n", "", "d\t2\n");
    EXPECT_TRUE(mentions(counts, "different numbers of settlements")) << counts.problems.size();

    LedgerCheck value = checkLedgers("d\t1\t2\t3\n", "d\t5\n", "d\t2\n");
    EXPECT_TRUE(mentions(value, "BusAccount.txt line 1 says d 5, but Account.txt line 1 says d 1"));

    LedgerCheck date = checkLedgers("d\t1\t2\t3\n", "d\t1\n", "e\t2\n");
    EXPECT_TRUE(mentions(date, "MetroAccount.txt line 1 says e 2"));

    // Account.txt's second line lacks its line feed, so it is reported as torn while the other two
    // ledgers still have two whole lines.
    LedgerCheck torn = checkLedgers("d\t1\t2\t3\nd\t1\t2", "d\t1\nd\t1\n", "d\t2\nd\t2\n");
    EXPECT_TRUE(mentions(torn, "Account.txt line 2 has no line end"));

    // The "x" in Account.txt's metro column means that line cannot be read as four fields.
    LedgerCheck junk = checkLedgers("d\t1\tx\t3\n", "d\t1\t9\n", "d\t2\n");
    EXPECT_TRUE(mentions(junk, "Account.txt line 1 is not date, bus, metro, total"));
}

TEST(Ledgers, TheLogsLastLinesAreWholeLinesFromTheEnd) {
    // The count starts at 99, so the empty case shows lastLines sets it to zero instead of leaving
    // it alone.
    std::size_t lines = 99;
    EXPECT_EQ(lastLines("", 10, lines), "");
    EXPECT_EQ(lines, 0u);
    EXPECT_EQ(lastLines("a\nb\nc\n", 10, lines), "a\nb\nc\n");
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(lastLines("a\nb\nc\n", 2, lines), "b\nc\n");
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(lastLines("a\nb\nc\n", 1, lines), "c\n");
    EXPECT_EQ(lines, 1u);
    // A line a crash cut short is still a line, shown with its end.
    EXPECT_EQ(lastLines("a\nb\nc", 2, lines), "b\nc\n");
    EXPECT_EQ(lines, 2u);
    // Empty lines count as lines: the last two of "", "" and "x" are "" and "x".
    EXPECT_EQ(lastLines("\n\nx\n", 2, lines), "\nx\n");
    EXPECT_EQ(lines, 2u);
    EXPECT_EQ(lastLines("only", 3, lines), "only\n");
    EXPECT_EQ(lines, 1u);
}

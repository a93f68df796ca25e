// One read of the accumulated fare file, block by block, gives the count,
// the total, the shares and where the counted records end; an idle cycle
// reads nothing. Settling a file at any point of its writing, and the next
// settlement after the settled bytes are taken away, settle each record
// once.
#include "exchange/accumulated.h"
#include "exchange/exchange.h"
#include "peer/rules.h"
#include "support.h"
#include "text/text.h"

#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using AccumulatedFile = ExchangeTest;

// One settlement's read through the fast reader: the records it counted,
// in order, and where they end.
struct Settlement {
    std::vector<FareRecord> records;
    SettledBytes settled{};
};

Settlement settleOnce(bool continued) {
    Settlement s;
    AccumulatedSnapshot snapshot{};
    Exchange exchange{openExchangeDir(), {}, {}};
    dataCount(exchange, snapshot);
    ::close(exchange.dir);
    snapshot.continued = continued;
    std::int64_t total = 0, count = 0;
    while (AccumulatedRead(snapshot, total, count))
        s.records.insert(s.records.end(), snapshot.records.begin(), snapshot.records.begin() + count);
    EXPECT_FALSE(snapshot.failed);
    EXPECT_EQ(snapshot.recordCount, static_cast<std::int64_t>(s.records.size()));
    s.settled = snapshot.settled;
    return s;
}

// The file between settlements, as a removal leaves it: the settled bytes
// blanked with NULs (as any copy of a punched file reads) or gone.
struct Periods {
    std::string file;
    bool continued = false;
    std::vector<FareRecord> settled;  // over every settlement so far
};

void settleAndRemove(Periods& p, const std::string& path, bool blank) {
    writeFile(path, p.file);
    Settlement s = settleOnce(p.continued);
    p.settled.insert(p.settled.end(), s.records.begin(), s.records.end());
    if (s.records.empty()) {
        EXPECT_EQ(s.settled.bytes, 0);
        return;  // nothing settled, nothing removed
    }
    ASSERT_GT(s.settled.bytes, 0);
    ASSERT_LE(s.settled.bytes, static_cast<std::int64_t>(p.file.size()));
    auto bytes = static_cast<std::size_t>(s.settled.bytes);
    if (blank)
        p.file.replace(0, bytes, bytes, '\0');
    else
        p.file.erase(0, bytes);
    p.continued = s.settled.openToken;
}

// Every record the reading rules form, counted or not, and the count.
std::vector<FareRecord> formedRecords(const std::string& input, std::int64_t& count) {
    std::vector<FareRecord> out;
    RulesReader reader;
    startRules(reader);
    const RulesEvents events{nullptr, [&out](const FareRecord& r, std::int64_t) { out.push_back(r); }};
    readByRules(reader, input.data(), input.size(), events);
    endRules(reader, events);
    count = reader.tokens / 5;
    return out;
}

// What a settlement makes of a record. The last field alone may differ: a
// settlement that met it half written keeps the half.
bool sameSettled(const FareRecord& a, const FareRecord& b) {
    return a.amount == b.amount && std::memcmp(a.mode, b.mode, sizeof a.mode) == 0 &&
           std::memcmp(a.token1, b.token1, sizeof a.token1) == 0 && std::memcmp(a.token3, b.token3, sizeof a.token3) == 0;
}

// The records settled over the periods are the first ones of the whole
// input read at once: at least the ones it counts, none twice, none lost.
::testing::AssertionResult settledAsAWhole(const Periods& p, const std::string& input) {
    std::int64_t count = 0;
    std::vector<FareRecord> whole = formedRecords(input, count);
    if (static_cast<std::int64_t>(p.settled.size()) < count || p.settled.size() > whole.size())
        return ::testing::AssertionFailure() << p.settled.size() << " records settled of " << count << " counted, "
                                             << whole.size() << " formed";
    for (std::size_t i = 0; i < p.settled.size(); ++i)
        if (!sameSettled(p.settled[i], whole[i])) return ::testing::AssertionFailure() << "record " << i << " differs";
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST_F(AccumulatedFile, MissingFilePrintsTheCountAndRecordLinesIdleOrNot) {
    for (bool settling : {false, true}) {
        CycleRead c = readAsACycle(settling);
        EXPECT_TRUE(sameBytes(c.out, std::string(openFailedCount) + "\n" + std::string(openFailedRecords) + "\n"));
        EXPECT_EQ(c.count, 0);
        EXPECT_EQ(c.sums.total, 0);
    }
}

TEST_F(AccumulatedFile, AnIdleCycleOpensButNeverReads) {
    writeFile(path("Accumulated.txt"), "a BUS c 1650 e\n");
    std::size_t before = openDescriptors();
    CycleRead c = readAsACycle(false);
    EXPECT_TRUE(sameBytes(c.out, ""));
    EXPECT_EQ(c.settled.bytes, 0);
    EXPECT_EQ(openDescriptors(), before) << "the file is left open";
    EXPECT_EQ(c.sums.total, 0);
}

TEST_F(AccumulatedFile, EmptyFileIsQuietAndEmpty) {
    writeFile(path("Accumulated.txt"), "");
    CycleRead c = readAsACycle();
    EXPECT_TRUE(sameBytes(c.out, ""));
    EXPECT_EQ(c.count, 0);
    EXPECT_EQ(c.settled.bytes, 0);
}

TEST_F(AccumulatedFile, TotalIsEveryCountedAmountWhateverItsCarrier) {
    std::string content =
        "c1 BUS t 1650 k\n"
        "c2 TAXI t 999 k\n"
        "c3 METRO t -300 k\n"
        "c4 BUS t 4294967296 k\n"
        "c5 BUS";  // two tokens left over: not a record
    writeFile(path("Accumulated.txt"), content);
    CycleRead c = readAsACycle();
    EXPECT_TRUE(sameBytes(c.out, ""));
    ASSERT_EQ(c.count, 4);
    EXPECT_EQ(c.sums.total, 1650 + 999 - 300 + 4294967296LL);
    EXPECT_EQ(c.sums.busShare, 1268);
    EXPECT_EQ(c.sums.metroShare, 382);
    EXPECT_EQ(c.undivided, 3);
    // The half record stays for the next settlement.
    EXPECT_EQ(c.settled.bytes, static_cast<std::int64_t>(content.find("c5")));
    EXPECT_FALSE(c.settled.openToken);
}

TEST_F(AccumulatedFile, UndividedRecordsAreCountedAcrossEveryBlock) {
    std::string content;
    for (int i = 0; i < 100000; ++i) content += i % 2 == 0 ? "20261209083001 BUS 0001 1250 CARD001\n" : "20261209083002 TAXI 0002 800 CARD002\n";
    ASSERT_GT(content.size(), std::size_t{3} << 20);
    writeFile(path("Accumulated.txt"), content);
    CycleRead c = readAsACycle();
    EXPECT_EQ(c.count, 100000);
    EXPECT_EQ(c.undivided, 50000);
    EXPECT_EQ(c.sums.total - c.sums.busShare - c.sums.metroShare, 50000LL * 800);
}

TEST_F(AccumulatedFile, ATotalPastTheRangeSaturatesInsteadOfWrapping) {
    writeFile(path("Accumulated.txt"), "a BUS c 9223372036854775807 e a BUS c 5 e");
    CycleRead c = readAsACycle();
    EXPECT_EQ(c.sums.total, INT64_MAX);
    writeFile(path("Accumulated.txt"), "a BUS c -9223372036854775807 e a BUS c -5 e a BUS c 1 e");
    EXPECT_EQ(readAsACycle().sums.total, INT64_MIN);
}

// The total is the amounts' exact sum, held at the bounds only at the end:
// amounts that cancel out are not lost to a bound met on the way, and the
// blocks the file is read in do not matter.
TEST_F(AccumulatedFile, AmountsThatCancelOutPastABoundStillAddUpExactly) {
    writeFile(path("Accumulated.txt"),
              "p BUS c 9223372036854775807 e\nq BUS c 1650 e\nr BUS c -9223372036854775807 e\n");
    CycleRead c = readAsACycle();
    EXPECT_EQ(c.sums.total, 1650);
    EXPECT_EQ(c.sums.busShare + c.sums.metroShare, 1650);

    // The top is passed in the first block, and met again in the last.
    std::string content = "a BUS c 99999999999999999999 e\n";
    for (int i = 0; i < 100000; ++i) content += "z BUS c 0 e\n";
    content += "b BUS c 9223372036854775807 e\nm BUS c -9223372036854775807 e\n";
    ASSERT_GT(content.size(), readBlock);
    writeFile(path("Accumulated.txt"), content);
    EXPECT_EQ(readAsACycle().sums.total, INT64_MAX);
}

TEST_F(AccumulatedFile, ALargeFileReadsInBlocksWithoutLosingARecord) {
    std::string content;
    for (int i = 0; i < 200000; ++i) content += "20261209083001 BUS 0001 1250 CARD001\n";
    // Out of step at the end: only the first of these two records counts.
    content += "x METRO t word y METRO t 1650";
    writeFile(path("Accumulated.txt"), content);
    CycleRead c = readAsACycle();
    EXPECT_EQ(c.count, 200001);
    EXPECT_EQ(c.sums.total, 200000LL * 1250);
    EXPECT_EQ(c.sums.busShare, 200000LL * 1050);
    EXPECT_EQ(c.sums.metroShare, 200000LL * 200);
    // The second, formed but not counted, stays.
    EXPECT_EQ(c.settled.bytes, static_cast<std::int64_t>(content.find("y METRO")));
}

TEST_F(AccumulatedFile, CarriersEndingInNulBytesAreNotDivided) {
    writeFile(path("Accumulated.txt"), std::string("c1 BUS\0 s 500 t\nc2 METRO\0 s 1650 t\nc3 BUS\0\0\0 s 600 t\n", 53));
    CycleRead c = readAsACycle();
    EXPECT_EQ(c.count, 3);
    EXPECT_EQ(c.sums.total, 2750);
    EXPECT_EQ(c.sums.busShare, 0);
    EXPECT_EQ(c.sums.metroShare, 0);
}

TEST_F(AccumulatedFile, TheSettledBytesEndAtTheFirstRecordNotCounted) {
    const struct {
        std::string content;
        std::int64_t bytes;
        bool openToken;
    } cases[] = {
        {"a BUS s 1650 t\n", 15, false},
        {"a BUS s 1650 t", 14, true},      // the last record, whole, with no line feed
        {"a BUS s 1650 t \n\n", 17, false},  // and the white space after it
        {"a BUS s 1650 t\nb METRO", 15, false},
        {"a BUS s 1650 t\nb METRO s 30", 15, false},
        {"a BUS s 1650 t\n   ", 18, false},
        {"a BUS s", 0, false},
        {"", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.content));
        writeFile(path("Accumulated.txt"), c.content);
        CycleRead read = readAsACycle();
        EXPECT_EQ(read.settled.bytes, c.bytes);
        EXPECT_EQ(read.settled.openToken, c.openToken);
    }
    // Two word amounts put the count one record short: the first record
    // not counted is an ordinary one, read whole by the fast path.
    const std::string ordinary = "20261209083001 BUS 0001 1650 CARD001\n";
    std::string content = "a BUS s w\nb BUS s w\n";
    for (int i = 0; i < 50; ++i) content += ordinary;
    content += std::string(100, ' ') + "x";
    writeFile(path("Accumulated.txt"), content);
    CycleRead shortByOne = readAsACycle();
    EXPECT_EQ(shortByOne.count, 51);
    EXPECT_EQ(shortByOne.settled.bytes, static_cast<std::int64_t>(content.size() - 101 - ordinary.size()));
    // Records that outrun the count are read again by a second pass, which
    // goes on over the blanks after the last counted one to where the next begins.
    std::string words;
    std::int64_t next = 0;
    for (int i = 0; i < 200000; ++i) {
        if (i == 160000) {
            words += std::string(3 << 20, ' ');
            next = static_cast<std::int64_t>(words.size());
        }
        words += "t" + std::to_string(i % 97) + " BUS s w\n";
    }
    writeFile(path("Accumulated.txt"), words);
    CycleRead read = readAsACycle();
    EXPECT_EQ(read.count, 160000);
    EXPECT_EQ(read.settled.bytes, next);
    // The identity is of the file opened.
    writeFile(path("Accumulated.txt"), "a BUS s 1650 t\n");
    AccumulatedSnapshot snapshot{};
    dataCount(exchange, snapshot);
    struct stat st {};
    ASSERT_EQ(::stat(path("Accumulated.txt").c_str(), &st), 0);
    EXPECT_EQ(snapshot.file.inode, st.st_ino);
    EXPECT_FALSE(snapshot.failed);
    skipAccumulated(snapshot);
}

TEST_F(AccumulatedFile, LeadingNulsAreDeadAndAContinuedTokenIsSkipped) {
    const struct {
        std::string content;
        bool continued;
        std::int64_t count, total;
    } cases[] = {
        {std::string("\0\0\0a BUS s 1650 t\n", 19), false, 1, 1650},
        {std::string(8192, '\0') + "a BUS s 1650 t\n", false, 1, 1650},
        {std::string("\0 \0\n\0a BUS s 1650 t\n", 20), false, 1, 1650},
        // NULs after the first token began are bytes of a token.
        {std::string("a BUS s 5 t \0 b BUS s 7", 23), false, 2, 5},
        {"ard7\na BUS s 1650 t\n", true, 1, 1650},
        {std::string("\0\0ard7 a BUS s 1650 t\n", 22), true, 1, 1650},
        {std::string("\0\0ard7\0\0 \0a BUS s 1650 t\n", 25), true, 1, 1650},
        {" a BUS s 1650 t\n", true, 1, 1650},  // nothing went on the settled token
        {"ard7", true, 0, 0},
        {std::string(3 << 20, 'x') + " a BUS s 1650 t\n", true, 1, 1650},  // over blocks
        {std::string(3 << 20, 'x') + " a BUS s 1650 t\n", false, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.content.substr(0, 32)) + (c.continued ? " continued" : ""));
        writeFile(path("Accumulated.txt"), c.content);
        CycleRead read = readAsACycle(true, c.continued);
        EXPECT_EQ(read.count, c.count);
        EXPECT_EQ(read.sums.total, c.total);
    }
}

TEST_F(AccumulatedFile, SettlingAtAnyPointOfTheWritingSettlesEachRecordOnce) {
    const std::string inputs[] = {
        "20261209083001 BUS 0001 1650 CARD001\n20261209083002 METRO 0002 300 CARD002\n"
        "20261209083003 BUS 0003 1250 CARD003\n20261209083004 METRO 0004 -450 CARD004\n",
        "20261209083001 BUS 0001 1650 CARD001\n20261209083002 METRO 0002 300 CARD002\n"
        "20261209083003 BUS 0003 1250 CARD003\nlast METRO x 77 z",
        "20261209083001 BUS 0001 1650 CARD001\na BUS s word b METRO s 12x c BUS s 1250 t\n"
        "20261209083003 BUS 0003 1250 CARD003\nd METRO s 300 u\n",
        std::string(6, '\0') + "a BUS s 1650 t\n20261209083002 METRO 0002 300 CARD002\n"
                               "20261209083003 BUS 0003 1250 CARD003\nb METRO s 300 u\n",
    };
    const std::string file = path("Accumulated.txt");
    for (const std::string& input : inputs) {
        for (bool blank : {false, true}) {
            for (std::size_t k = 0; k <= input.size(); ++k) {
                SCOPED_TRACE("split at " + std::to_string(k) + (blank ? ", blanked" : ", removed") + " of " + hex(input));
                Periods p;
                p.file = input.substr(0, k);
                settleAndRemove(p, file, blank);
                p.file += input.substr(k);
                settleAndRemove(p, file, blank);
                ASSERT_TRUE(settledAsAWhole(p, input));
            }
            // Three settlements, at two points.
            for (std::size_t k = 0; k <= input.size(); k += 5) {
                for (std::size_t m = k; m <= input.size(); m += 7) {
                    SCOPED_TRACE("splits at " + std::to_string(k) + ", " + std::to_string(m) +
                                 (blank ? ", blanked" : ", removed") + " of " + hex(input));
                    Periods p;
                    p.file = input.substr(0, k);
                    settleAndRemove(p, file, blank);
                    p.file += input.substr(k, m - k);
                    settleAndRemove(p, file, blank);
                    p.file += input.substr(m);
                    settleAndRemove(p, file, blank);
                    ASSERT_TRUE(settledAsAWhole(p, input));
                }
            }
        }
    }
}

TEST_F(AccumulatedFile, RecordsHandedOutBeforeTheTableOverflowsStillSettleWhereTheyEnd) {
    // 90,000 records of four tokens (no number for an amount) count as
    // 72,000; the first pass hands all of those out and only then finds too
    // many waiting behind them. Where the counted ones end must still be
    // known, or they would be settled again.
    std::string words;
    for (int i = 0; i < 90000; ++i) words += "a BUS t x\n";
    writeFile(path("Accumulated.txt"), words);
    CycleRead read = readAsACycle();
    EXPECT_EQ(read.count, 72000);
    EXPECT_EQ(read.settled.bytes, 72000 * 10);
}

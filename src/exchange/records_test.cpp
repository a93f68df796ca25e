// The record reader through its one reading: field rules, out-of-step
// reading, cutting to room, the second pass, what it notes for fare-peer
// check, and robustness against any split, prefix or length of input.
#include "exchange/records.h"
#include "support.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Read {
    std::vector<FareRecord> records;
    std::int64_t count;
    SettledBytes settled{};
};

// Reads `input` as a settlement does, through the one reading: in blocks
// of `block` bytes, each read cut short at `split` and at every `piece`
// bytes, the handed-out records taken off the front of the table.
// `largest` is the most records the table ever held; `twice`, whether the
// reading took a second pass.
Read readRecords(std::string_view input, std::size_t piece = std::string_view::npos, std::size_t split = 0,
                 std::size_t block = readBlock, std::size_t* largest = nullptr, bool* twice = nullptr) {
    Read read;
    std::vector<FareRecord> table;
    RecordReading reading;
    auto bytes = [input, piece, split](DataCursor& cursor, char* into, std::size_t room) {
        auto at = static_cast<std::size_t>(cursor.offset);
        std::size_t cut = std::min(at < split ? split : input.size(), input.size());
        std::size_t n = std::min({room, piece, cut - at});
        std::memcpy(into, input.data() + at, n);
        cursor.offset += static_cast<std::int64_t>(n);
        return static_cast<ssize_t>(n);
    };
    startReading(reading, table, bytes, false, block);
    std::size_t most = 0;
    while (readRecords(reading)) {
        most = std::max(most, table.size());
        read.records.insert(read.records.end(), table.begin(), table.begin() + static_cast<std::ptrdiff_t>(reading.handed));
    }
    EXPECT_FALSE(reading.failed);
    read.count = reading.count;
    read.settled = reading.settled;
    if (largest != nullptr) *largest = most;
    if (twice != nullptr) *twice = reading.secondPass;
    return read;
}

// An independent count of white-space separated tokens, the NULs before
// the first one being white space too.
std::int64_t plainTokens(const std::string& input) {
    std::size_t first = 0;
    while (first < input.size() && (input[first] == '\0' || std::isspace(static_cast<unsigned char>(input[first]))))
        ++first;
    std::istringstream in(input.substr(first));
    std::string word;
    std::int64_t n = 0;
    while (in >> word) ++n;
    return n;
}

std::string text(const char* field, std::size_t room) { return std::string(field, strnlen(field, room)); }
std::string modeBytes(const FareRecord& r) { return std::string(r.mode, sizeof r.mode); }

bool sameRecord(const FareRecord& a, const FareRecord& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult sameTables(const Read& a, const Read& b) {
    if (a.count != b.count || a.records.size() != b.records.size())
        return ::testing::AssertionFailure() << "counts " << a.count << " and " << b.count;
    if (a.settled.bytes != b.settled.bytes || a.settled.openToken != b.settled.openToken)
        return ::testing::AssertionFailure() << "settled " << a.settled.bytes << (a.settled.openToken ? "+" : "")
                                             << " and " << b.settled.bytes << (b.settled.openToken ? "+" : "");
    for (std::size_t i = 0; i < a.records.size(); ++i)
        if (!sameRecord(a.records[i], b.records[i]))
            return ::testing::AssertionFailure() << "record " << i << " differs";
    return ::testing::AssertionSuccess();
}

const std::string sample =
    "20261209083001 BUS 0001 1650 CARD001\n"
    "20261209083002\tMETRO 0002 300 CARD002\r\n"
    "  c3 METROX 03 -250 card3  c4 BUS\x00X 4 700 k4\n"
    "c5 BUS 5 12abc tail c6 METRO 6 word w6 c7 TAXI 7 +1 z";

}  // namespace

TEST(RecordScan, ReadsFiveFieldsPerRecordAcrossAnyWhiteSpace) {
    Read r = readRecords("a BUS c 1650 e\n\t f  METRO\r\nh 300 j\v\f");
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(text(r.records[0].token1, 13), "a");
    EXPECT_EQ(modeBytes(r.records[0]), std::string("BUS\0\0\0", 6));
    EXPECT_EQ(text(r.records[0].token3, 5), "c");
    EXPECT_EQ(r.records[0].amount, 1650);
    EXPECT_EQ(text(r.records[0].token5, 8), "e");
    EXPECT_EQ(text(r.records[1].token1, 13), "f");
    EXPECT_EQ(modeBytes(r.records[1]), std::string("METRO\0", 6));
    EXPECT_EQ(r.records[1].amount, 300);
    EXPECT_EQ(text(r.records[1].token5, 8), "j");
}

TEST(RecordScan, LeftoverTokensAreNeitherCountedNorKept) {
    EXPECT_EQ(readRecords("").count, 0);
    EXPECT_EQ(readRecords(" \n\t ").count, 0);
    Read r = readRecords("a BUS c 1650 e f g");
    ASSERT_EQ(r.count, 1);
    EXPECT_EQ(r.records.size(), 1u);
    EXPECT_EQ(readRecords("a b c d").count, 0);
}

TEST(RecordScan, AWordForAnAmountPutsLaterRecordsOutOfStep) {
    // The word becomes the first record's last field, and the second record
    // starts with what was meant as the first one's last field.
    Read r = readRecords("a BUS c word e f METRO h 300 j");
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.records[0].amount, 0);
    EXPECT_EQ(text(r.records[0].token5, 8), "word");
    EXPECT_EQ(text(r.records[1].token1, 13), "e");
    EXPECT_EQ(modeBytes(r.records[1]), std::string("f\0\0\0\0\0", 6));
    EXPECT_EQ(text(r.records[1].token3, 5), "METR");
    EXPECT_EQ(r.records[1].amount, 0);  // "h" is no number
    EXPECT_EQ(text(r.records[1].token5, 8), "h");
}

TEST(RecordScan, LettersAfterAnAmountBecomeTheLastField) {
    Read r = readRecords("a BUS c 12abc e f METRO h 300 j");
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.records[0].amount, 12);
    EXPECT_EQ(text(r.records[0].token5, 8), "abc");
    EXPECT_EQ(text(r.records[1].token1, 13), "e");
    EXPECT_EQ(r.records[1].amount, 0);
}

TEST(RecordScan, SignsAndNumbersOutsideTheUsualRange) {
    struct Case {
        const char* amount;
        std::int64_t value;
        const char* last;
    } cases[] = {
        {"-250 e", -250, "e"},
        {"+7 e", 7, "e"},
        {"+ e", 0, "+"},
        {"-x e", 0, "-x"},
        {"00042 e", 42, "e"},
        {"4294967296 e", 4294967296LL, "e"},
        {"99999999999999999999999 e", std::numeric_limits<std::int64_t>::max(), "e"},
        {"-9223372036854775808 e", std::numeric_limits<std::int64_t>::min(), "e"},
        {"-99999999999999999999999 e", std::numeric_limits<std::int64_t>::min(), "e"},
    };
    for (const Case& c : cases) {
        Read r = readRecords(std::string("a BUS c ") + c.amount);
        ASSERT_EQ(r.count, 1) << c.amount;
        EXPECT_EQ(r.records[0].amount, c.value) << c.amount;
        EXPECT_EQ(text(r.records[0].token5, 8), c.last) << c.amount;
    }
}

TEST(RecordScan, LongTokensAreCutToTheirRoomAndNeverSpill) {
    Read r = readRecords("ABCDEFGHIJKLMNOPQRST METROPOLIS 123456789 1650 ZYXWVUTSRQ next BUS x 1 y");
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(text(r.records[0].token1, 13), "ABCDEFGHIJKL");
    EXPECT_EQ(r.records[0].token1[12], '\0');
    EXPECT_EQ(text(r.records[0].mode, 5), "METRO");
    EXPECT_EQ(modeBytes(r.records[0]), "METROP");  // never equal to METRO
    EXPECT_EQ(text(r.records[0].token3, 5), "1234");
    EXPECT_EQ(r.records[0].amount, 1650);
    EXPECT_EQ(text(r.records[0].token5, 8), "ZYXWVUT");
    EXPECT_EQ(r.records[0].token5[7], '\0');
    EXPECT_EQ(text(r.records[1].token1, 13), "next");
}

TEST(RecordScan, AModeWithANulAnywhereReadsAsNoCarrier) {
    const std::string bus("BUS\0\0\0", 6), metro("METRO\0", 6);
    for (std::string mode : {std::string("BUS\0", 4), std::string("BUS\0X", 5), std::string("BU\0S", 4),
                             std::string("METRO\0", 6), std::string("BUS\0\0\0\0\0", 8), std::string("\0BUS", 4)}) {
        SCOPED_TRACE(hex(mode));
        // Read whole and, cut short by the end of the input, step by step.
        for (const std::string& input : {"a " + mode + " c 100 e\n" + std::string(80, ' '), "a " + mode + " c 100 e"}) {
            Read r = readRecords(input);
            ASSERT_EQ(r.count, 1);
            EXPECT_NE(modeBytes(r.records[0]), bus);
            EXPECT_NE(modeBytes(r.records[0]), metro);
        }
    }
    EXPECT_EQ(modeBytes(readRecords("a BUS c 100 e").records[0]), bus);
}

TEST(RecordScan, EverySplitOfTheInputReadsTheSame) {
    Read whole = readRecords(sample);
    ASSERT_EQ(whole.count, plainTokens(sample) / 5);
    for (std::size_t piece : {1, 2, 3, 7, 64}) EXPECT_TRUE(sameTables(readRecords(sample, piece), whole)) << piece;
    for (std::size_t at = 0; at <= sample.size(); ++at)
        ASSERT_TRUE(sameTables(readRecords(sample, std::string_view::npos, at), whole)) << "split at " << at;
}

TEST(RecordScan, EveryPrefixReadsWithoutHarm) {
    for (std::size_t n = 0; n <= sample.size(); ++n) {
        std::string prefix = sample.substr(0, n);
        Read r = readRecords(prefix);
        ASSERT_EQ(r.count, plainTokens(prefix) / 5) << "prefix of " << n;
        ASSERT_EQ(r.records.size(), static_cast<std::size_t>(r.count));
        ASSERT_LE(r.settled.bytes, static_cast<std::int64_t>(n));
        ASSERT_EQ(r.settled.bytes > 0, r.count > 0) << "prefix of " << n;
    }
}

TEST(RecordScan, OneHugeTokenIsOneToken) {
    std::string huge(20 << 20, 'x');
    Read r = readRecords("a BUS c 1650 " + huge + " f METRO h 300 j", 1 << 20);
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(text(r.records[0].token5, 8), "xxxxxxx");
    EXPECT_EQ(text(r.records[1].token1, 13), "f");
    EXPECT_EQ(r.records[1].amount, 300);
    EXPECT_TRUE(r.settled.openToken);
    EXPECT_EQ(r.settled.bytes, static_cast<std::int64_t>(huge.size() + 29));
    // A huge token under way, first of the record not counted.
    Read under = readRecords("a BUS c 1650 e\n" + huge, 1 << 20);
    EXPECT_EQ(under.settled.bytes, 15);
    EXPECT_FALSE(under.settled.openToken);
    std::string digits(5 << 20, '9');
    Read big = readRecords("a BUS c " + digits + " e");
    ASSERT_EQ(big.count, 1);
    EXPECT_EQ(big.records[0].amount, std::numeric_limits<std::int64_t>::max());
}

TEST(RecordScan, RandomBytesCountLikeAPlainTokenizer) {
    std::mt19937 random(20261209);
    const char alphabet[] = {' ', '\n', '\t', '\r', '\0', '+', '-', '1', '6', '5', '0', 'B', 'U', 'S', '\xC8', '\xFF'};
    for (int round = 0; round < 300; ++round) {
        std::string input(random() % 400, ' ');
        for (char& c : input) c = alphabet[random() % sizeof alphabet];
        Read r = readRecords(input, 1 + random() % 50);
        ASSERT_EQ(r.count, plainTokens(input) / 5) << hex(input);
        for (const FareRecord& rec : r.records) {
            ASSERT_EQ(rec.token1[12], '\0');
            ASSERT_EQ(rec.token3[4], '\0');
            ASSERT_EQ(rec.token5[7], '\0');
        }
    }
}

// Ordinary records are read whole when the block holds enough of them, and
// step by step near a block's end; both must give the same table for
// records of every shape, ordinary or not.
TEST(RecordScan, RecordsReadWholeOrStepByStepAreTheSame) {
    std::mt19937 random(1209);
    auto pick = [&](std::initializer_list<const char*> choices) {
        return std::string(choices.begin()[random() % choices.size()]);
    };
    auto word = [&](std::size_t longest) {
        std::string w(1 + random() % longest, 'x');
        for (char& c : w) c = "AZaz09\xC8\xFF\0-+"[random() % 11];
        return w;
    };
    for (int round = 0; round < 200; ++round) {
        std::string input;
        for (int record = 0; record < 40; ++record) {
            std::string gap = pick({" ", " ", " ", "\t", "\r\n", "   ", std::string(20, ' ').c_str()});
            input += word(20) + gap + pick({"BUS", "METRO", "BUSES", "METROX", "BU"}) + gap + word(6) + gap;
            input += pick({"1650", "300", "0001250", "12345678", "123456789", "-250", "+1", "12abc", "word",
                           "99999999999999999999"});
            input += gap + word(10) + pick({"\n", " ", "\n\n"});
        }
        Read whole = readRecords(input);
        ASSERT_EQ(whole.count, plainTokens(input) / 5) << hex(input);
        ASSERT_TRUE(sameTables(whole, readRecords(input, 1))) << hex(input);
    }
}

TEST(RecordScan, RecordsThatOutrunTheCountAreReadAgainRatherThanKept) {
    // Four tokens a record (the amount is a word) and then ordinary ones:
    // the count ends in the middle of what a first pass completed, in the
    // middle of the words, or exactly where the first pass stopped keeping.
    // `gap` blanks before the first record not counted (the 160000th of
    // 200000, 800000 tokens): a second pass reads over them to see it begin.
    auto wordRecords = [](std::size_t gap) {
        std::string s;
        for (int i = 0; i < 200000; ++i) {
            if (i == 160000) s += std::string(gap, ' ');
            s += "t" + std::to_string(i % 97) + " BUS s w\n";
        }
        return s;
    };
    const std::string words = wordRecords(0);
    std::string plain;
    for (int i = 0; i < 3000; ++i) plain += "a METRO c 1250 e\n";
    const std::size_t block = 1 << 16;
    const std::pair<std::string, bool> inputs[] = {
        {words, true}, {words + plain, true}, {plain + words + "x y", true}, {words.substr(0, 330000), false},
        {wordRecords(200000), true}};
    for (const auto& [input, readTwice] : inputs) {
        Read whole = readRecords(input);
        std::size_t largest = 0;
        bool twice = false;
        Read read = readRecords(input, std::string_view::npos, 0, block, &largest, &twice);
        ASSERT_TRUE(sameTables(read, whole)) << input.size() << " bytes";
        EXPECT_LE(largest, surplusRoom + block / 8 + 1) << input.size() << " bytes";
        EXPECT_EQ(twice, readTwice) << input.size() << " bytes";
    }
    // Ordinary records are read once.
    std::size_t largest = 0;
    bool twice = true;
    Read once = readRecords(plain + plain, std::string_view::npos, 0, block, &largest, &twice);
    EXPECT_EQ(once.count, 6000);
    EXPECT_FALSE(twice);
}

// A first pass can hand out every counted record and only then find more
// than surplusRoom waiting behind them, all in its last block: the records
// it dropped held where the counted ones end, so the second pass finds it.
TEST(RecordScan, AFirstPassThatHandedOutEveryCountedRecordStillFindsWhereTheyEnd) {
    std::string words;
    for (int i = 0; i < 90000; ++i) words += "t" + std::to_string(i % 97) + " BUS s w\n";
    // 360000 tokens: 72000 records counted, 18000 behind them.
    for (std::size_t block : {std::size_t{4} << 20, std::size_t{1} << 16}) {
        bool twice = false;
        std::size_t largest = 0;
        Read read = readRecords(words, std::string_view::npos, 0, block, &largest, &twice);
        ASSERT_EQ(read.count, 72000);
        EXPECT_EQ(read.records.size(), 72000u);
        EXPECT_TRUE(twice);
        std::size_t next = 0;
        for (int i = 0; i < 72000; ++i) next = words.find('\n', next) + 1;
        EXPECT_EQ(read.settled.bytes, static_cast<std::int64_t>(next)) << block;
        EXPECT_FALSE(read.settled.openToken);
    }
}

// What fare-peer check needs of the reading to know that a file reads
// cleanly: tokens cut to their room, and amounts that are no plain digits,
// read whole by the fast path or step by step at a block's end.
TEST(RecordScan, TokensTooLongAndAmountsNotPlainDigitsAreNoted) {
    const std::string ordinary = "202612090830 BUS 0001 1650 CARD001\n";
    std::string plain;
    for (int i = 0; i < 40; ++i) plain += ordinary;
    auto irregular = [](const std::string& input, std::size_t piece) {
        std::vector<FareRecord> table;
        RecordReading reading;
        auto bytes = [&input, piece](DataCursor& cursor, char* into, std::size_t room) {
            auto at = static_cast<std::size_t>(cursor.offset);
            std::size_t n = std::min({room, piece, input.size() - at});
            std::memcpy(into, input.data() + at, n);
            cursor.offset += static_cast<std::int64_t>(n);
            return static_cast<ssize_t>(n);
        };
        startReading(reading, table, bytes);
        while (readRecords(reading)) {
        }
        return reading.irregular;
    };
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::string::npos}) {
        SCOPED_TRACE(piece);
        EXPECT_FALSE(irregular(plain, piece));
        EXPECT_FALSE(irregular(plain + "a METRO c 99999999999 e\n" + plain, piece));
        for (const char* odd : {"a BUS c 1650x e\n", "a BUS c word e\n", "a BUS c -250 e\n", "a BUS c +1 e\n",
                                "a BUS c + e\n", "ABCDEFGHIJKLM BUS c 1 e\n", "a METROX c 1 e\n", "a BUS abcde 1 e\n",
                                "a BUS c 1 EIGHTBYT\n"}) {
            SCOPED_TRACE(odd);
            EXPECT_TRUE(irregular(plain + odd + plain, piece));
            EXPECT_TRUE(irregular(plain + odd, piece));
        }
    }
}

// A read that fails, a second pass that finds fewer bytes than the first
// one read, or one that reaches past them (a hole jumped over in a file
// written again in place between the passes) fails the reading and settles
// nothing; no read ever asks for more than the block.
TEST(RecordScan, AFailedReadSettlesNothing) {
    std::string words;
    // 100000 records of four tokens: 80000 counted, 20000 behind them.
    for (int i = 0; i < 100000; ++i) words += "t BUS s w\n";
    enum Fault { FirstPassError, SecondPassShort, SecondPassPastTheEnd };
    for (Fault fault : {FirstPassError, SecondPassShort, SecondPassPastTheEnd}) {
        std::vector<FareRecord> table;
        RecordReading reading;
        const std::size_t block = 1 << 14;
        std::size_t largestRoom = 0;
        auto bytes = [&](DataCursor& cursor, char* into, std::size_t room) -> ssize_t {
            largestRoom = std::max(largestRoom, room);
            auto at = static_cast<std::size_t>(cursor.offset);
            if (fault == FirstPassError && at == words.size()) {
                errno = EIO;
                return -1;
            }
            if (fault == SecondPassShort && reading.secondPass) return 0;
            if (fault == SecondPassPastTheEnd && reading.secondPass) {
                // Blanks only, after a hole that now reaches near the end.
                std::memset(into, ' ', room);
                cursor.offset = std::max<std::int64_t>(cursor.offset, static_cast<std::int64_t>(words.size()) - 100) +
                                static_cast<std::int64_t>(room);
                return static_cast<ssize_t>(room);
            }
            std::size_t n = std::min(room, words.size() - at);
            std::memcpy(into, words.data() + at, n);
            cursor.offset += static_cast<std::int64_t>(n);
            return static_cast<ssize_t>(n);
        };
        startReading(reading, table, bytes, false, block);
        while (readRecords(reading)) {
        }
        SCOPED_TRACE(fault);
        EXPECT_EQ(reading.secondPass, fault != FirstPassError);
        EXPECT_TRUE(reading.failed);
        EXPECT_EQ(reading.error, fault == FirstPassError ? EIO : 0);
        EXPECT_EQ(reading.settled.bytes, 0);
        EXPECT_LE(largestRoom, block);
        EXPECT_FALSE(readRecords(reading));
    }
}

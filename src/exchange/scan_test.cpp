// The record reader: field rules, out-of-step reading, cutting to room, and
// robustness against any split, prefix or length of input.
#include "exchange/scan.h"
#include "support.h"

#include <cctype>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Gathers what one reading gives, so that sameTables can compare two readings in full: the table,
// the count finishRecords returned, and the settled bytes.
struct Read {
    std::vector<FareRecord> records;
    std::int64_t count;
    SettledBytes settled{};
};

// Feeds `input` to the reader in pieces of at most `piece` bytes.
Read readRecords(std::string_view input, std::size_t piece = std::string_view::npos) {
    Read read;
    RecordScan scan;
    startRecords(scan, read.records);
    // Each call gets at most `piece` bytes. For example, 10 bytes with piece 3 go as 3, 3, 3 and
    // 1. With the default npos the first step makes `at` npos, which ends the loop after a single
    // call.
    for (std::size_t at = 0; at < input.size(); at += piece)
        scanRecords(scan, input.data() + at, std::min(piece, input.size() - at));
    // The settled bytes are read only after finishRecords, since the header says that is when they
    // become known.
    read.count = finishRecords(scan);
    read.settled = scan.settled;
    return read;
}

// An independent count of white-space separated tokens, the NULs before
// the first one being white space too.
std::int64_t plainTokens(const std::string& input) {
    // Skips the NULs and white space before the first token, as the reader does. A stream would
    // otherwise count a NUL as part of a word, since NUL is not white space to it.
    std::size_t first = 0;
    while (first < input.size() && (input[first] == '\0' || std::isspace(static_cast<unsigned char>(input[first]))))
        ++first;
    std::istringstream in(input.substr(first));
    std::string word;
    std::int64_t n = 0;
    while (in >> word) ++n;
    return n;
}

// Takes the bytes up to the first NUL, or all `room` bytes when there is none.
std::string text(const char* field, std::size_t room) { return std::string(field, strnlen(field, room)); }
// Takes all six bytes, the padding NULs and the sealing sixth byte included, so the tests also see
// what follows the name.
std::string modeBytes(const FareRecord& r) { return std::string(r.mode, sizeof r.mode); }

// Compares every byte of the two records, so the bytes after a text's NUL must match as well.
bool sameRecord(const FareRecord& a, const FareRecord& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

::testing::AssertionResult sameTables(const Read& a, const Read& b) {
    // Reports the first thing that differs, in this order: count or size, then settled bytes, then
    // a record.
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

// Used by the split and prefix tests, which check its readings against each other and against
// plainTokens rather than against fixed values.
const std::string sample =
    "20261209083001 BUS 0001 1650 CARD001\n"
    "20261209083002\tMETRO 0002 300 CARD002\r\n"
    "  c3 METROX 03 -250 card3  c4 BUS\x00X 4 700 k4\n"
    "c5 BUS 5 12abc tail c6 METRO 6 word w6 c7 TAXI 7 +1 z";

}  // namespace

TEST(RecordScan, ReadsFiveFieldsPerRecordAcrossAnyWhiteSpace) {
    // Ten tokens separated by blank, tab, CR, LF, VT and FF give two records.
    Read r = readRecords("a BUS c 1650 e\n\t f  METRO\r\nh 300 j\v\f");
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(text(r.records[0].token1, 13), "a");
    // A mode shorter than its room is padded with NULs: BUS gets three, METRO one.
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
    // Seven tokens give 7 / 5 = 1 record, so "f g" is neither counted nor kept; four tokens give
    // 0.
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
    // token3 has room 5: four bytes plus the NUL, so METRO becomes METR.
    EXPECT_EQ(text(r.records[1].token3, 5), "METR");
    EXPECT_EQ(r.records[1].amount, 0);  // "h" is no number
    EXPECT_EQ(text(r.records[1].token5, 8), "h");
}

TEST(RecordScan, LettersAfterAnAmountBecomeTheLastField) {
    // "12abc" is read as amount 12, and its letters fill token5 with no blank between. The count
    // still comes from plain tokens: 10 / 5 = 2.
    Read r = readRecords("a BUS c 12abc e f METRO h 300 j");
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.records[0].amount, 12);
    EXPECT_EQ(text(r.records[0].token5, 8), "abc");
    EXPECT_EQ(text(r.records[1].token1, 13), "e");
    EXPECT_EQ(r.records[1].amount, 0);
}

// A lone sign, or a sign followed by a non-digit, is no number, so the whole token goes to the
// last field. Values past the 64-bit bounds are held at max or min. -9223372036854775808 is
// exactly min, and its magnitude still fits in 64 unsigned bits.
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
        // Each case supplies the amount and the last field, after three fixed texts.
        Read r = readRecords(std::string("a BUS c ") + c.amount);
        ASSERT_EQ(r.count, 1) << c.amount;
        EXPECT_EQ(r.records[0].amount, c.value) << c.amount;
        EXPECT_EQ(text(r.records[0].token5, 8), c.last) << c.amount;
    }
}

TEST(RecordScan, LongTokensAreCutToTheirRoomAndNeverSpill) {
    // Each field keeps room minus one byte and then a NUL: 20 bytes become 12, 9 become 4, and 10
    // become 7. The second record starting at "next" shows that nothing spilled into the next
    // field.
    Read r = readRecords("ABCDEFGHIJKLMNOPQRST METROPOLIS 123456789 1650 ZYXWVUTSRQ next BUS x 1 y");
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(text(r.records[0].token1, 13), "ABCDEFGHIJKL");
    EXPECT_EQ(r.records[0].token1[12], '\0');
    EXPECT_EQ(text(r.records[0].mode, 5), "METRO");
    // The sixth mode byte holds the token's sixth byte, P here, so a longer token never reads as
    // METRO followed by NUL.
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
    // A plain BUS keeps its padded bytes, so the checks above fail only because of the NUL.
    EXPECT_EQ(modeBytes(readRecords("a BUS c 100 e").records[0]), bus);
}

TEST(RecordScan, EverySplitOfTheInputReadsTheSame) {
    Read whole = readRecords(sample);
    ASSERT_EQ(whole.count, plainTokens(sample) / 5);
    // Blocks of 1, 2, 3, 7 and 64 bytes, then every two-block split, including an empty first or
    // second block.
    for (std::size_t piece : {1, 2, 3, 7, 64}) EXPECT_TRUE(sameTables(readRecords(sample, piece), whole)) << piece;
    for (std::size_t at = 0; at <= sample.size(); ++at) {
        Read split;
        RecordScan scan;
        startRecords(scan, split.records);
        scanRecords(scan, sample.data(), at);
        scanRecords(scan, sample.data() + at, sample.size() - at);
        split.count = finishRecords(scan);
        split.settled = scan.settled;
        ASSERT_TRUE(sameTables(split, whole)) << "split at " << at;
    }
}

TEST(RecordScan, EveryPrefixReadsWithoutHarm) {
    for (std::size_t n = 0; n <= sample.size(); ++n) {
        std::string prefix = sample.substr(0, n);
        Read r = readRecords(prefix);
        // For any prefix, the table holds exactly the count, settlement never passes the prefix,
        // and something is settled exactly when a record is counted.
        ASSERT_EQ(r.count, plainTokens(prefix) / 5) << "prefix of " << n;
        ASSERT_EQ(r.records.size(), static_cast<std::size_t>(r.count));
        ASSERT_LE(r.settled.bytes, static_cast<std::int64_t>(n));
        ASSERT_EQ(r.settled.bytes > 0, r.count > 0) << "prefix of " << n;
    }
}

TEST(RecordScan, OneHugeTokenIsOneToken) {
    std::string huge(20 << 20, 'x');
    // A 20 MiB token fed in 1 MiB blocks still counts as one token, and token5 keeps seven x's.
    Read r = readRecords("a BUS c 1650 " + huge + " f METRO h 300 j", 1 << 20);
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(text(r.records[0].token5, 8), "xxxxxxx");
    EXPECT_EQ(text(r.records[1].token1, 13), "f");
    EXPECT_EQ(r.records[1].amount, 300);
    EXPECT_TRUE(r.settled.openToken);
    // "a BUS c 1650 " is 13 bytes and " f METRO h 300 j" is 16, so 29 plus the huge token settles
    // all of it. The input ends inside "j", which leaves the token open.
    EXPECT_EQ(r.settled.bytes, static_cast<std::int64_t>(huge.size() + 29));
    // A huge token under way, first of the record not counted.
    Read under = readRecords("a BUS c 1650 e\n" + huge, 1 << 20);
    // "a BUS c 1650 e\n" is 15 bytes. The huge token starts a record that is not counted, so
    // settlement stops before it, and the newline means no token is left open.
    EXPECT_EQ(under.settled.bytes, 15);
    EXPECT_FALSE(under.settled.openToken);
    std::string digits(5 << 20, '9');
    Read big = readRecords("a BUS c " + digits + " e");
    ASSERT_EQ(big.count, 1);
    // Five million nines are held at max.
    EXPECT_EQ(big.records[0].amount, std::numeric_limits<std::int64_t>::max());
}

TEST(RecordScan, RandomBytesCountLikeAPlainTokenizer) {
    // A fixed seed makes each failure repeatable.
    std::mt19937 random(20261209);
    // Includes NUL, signs, digits and bytes above 127, so bytes with the high bit set must not
    // count as white space.
    const char alphabet[] = {' ', '\n', '\t', '\r', '\0', '+', '-', '1', '6', '5', '0', 'B', 'U', 'S', '\xC8', '\xFF'};
    for (int round = 0; round < 300; ++round) {
        std::string input(random() % 400, ' ');
        for (char& c : input) c = alphabet[random() % sizeof alphabet];
        Read r = readRecords(input, 1 + random() % 50);
        ASSERT_EQ(r.count, plainTokens(input) / 5) << hex(input);
        for (const FareRecord& rec : r.records) {
            // The last byte of every text field stays NUL, whatever the input.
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
        // Copies the chosen string at once; one choice below points into a temporary that lives
        // only to the end of that statement.
        return std::string(choices.begin()[random() % choices.size()]);
    };
    auto word = [&](std::size_t longest) {
        std::string w(1 + random() % longest, 'x');
        // The 11 bytes of the literal include a NUL and signs, so words may begin like numbers or
        // hold NULs. The literal's closing NUL is never picked.
        for (char& c : w) c = "AZaz09\xC8\xFF\0-+"[random() % 11];
        return w;
    };
    for (int round = 0; round < 200; ++round) {
        std::string input;
        for (int record = 0; record < 40; ++record) {
            std::string gap = pick({" ", " ", " ", "\t", "\r\n", "   ", std::string(20, ' ').c_str()});
            input += word(20) + gap + pick({"BUS", "METRO", "BUSES", "METROX", "BU"}) + gap + word(6) + gap;
            // Amounts with leading zeros, longer than token3's room, signed, with letters behind,
            // a word, and past the 64-bit bounds.
            input += pick({"1650", "300", "0001250", "12345678", "123456789", "-250", "+1", "12abc", "word",
                           "99999999999999999999"});
            input += gap + word(10) + pick({"\n", " ", "\n\n"});
        }
        Read whole = readRecords(input);
        ASSERT_EQ(whole.count, plainTokens(input) / 5) << hex(input);
        // One byte at a time forces every record through the step-by-step path.
        ASSERT_TRUE(sameTables(whole, readRecords(input, 1))) << hex(input);
    }
}

// Reads `input` as a settlement does, a block at a time, the ready records
// taken off the front, with the second pass where the first one asks for
// it; `largest` is the most records the table ever held.
Read streamed(const std::string& input, std::size_t block, std::size_t& largest, bool& twice) {
    Read read;
    std::vector<FareRecord> table;
    RecordScan scan;
    startRecords(scan, table);
    largest = 0;
    // Records the table's size before dropping, copies the first n records, then drops them from
    // the front.
    auto take = [&](std::size_t n) {
        largest = std::max(largest, table.size());
        read.records.insert(read.records.end(), table.begin(), table.begin() + static_cast<std::ptrdiff_t>(n));
        dropRecords(scan, n);
    };
    for (std::size_t at = 0; at < input.size(); at += block) {
        scanRecords(scan, input.data() + at, std::min(block, input.size() - at));
        take(readyRecords(scan));
    }
    // finishRecords leaves exactly the counted records still to be handed out, and all of them are
    // taken.
    read.count = finishRecords(scan);
    read.settled = scan.settled;
    take(table.size());
    twice = needsSecondPass(scan, read.count);
    if (twice) {
        startSecondPass(scan, read.count);
        // The second pass rescans from the first byte into the same table, and stops early once
        // secondPassDone.
        for (std::size_t at = 0; at < input.size() && !secondPassDone(scan); at += block) {
            scanRecords(scan, input.data() + at, std::min(block, input.size() - at));
            take(readyRecords(scan));
        }
        finishRecords(scan);
        // The settled bytes are known only after the second pass finishes, so they replace the
        // first pass's value.
        read.settled = scan.settled;
        take(table.size());
    }
    return read;
}

TEST(RecordScan, RecordsThatOutrunTheCountAreReadAgainRatherThanKept) {
    // Four tokens a record (the amount is a word) and then ordinary ones:
    // the count ends in the middle of what a first pass completed, in the
    // middle of the words, or exactly where the first pass stopped keeping.
    // `gap` blanks before the first record not counted (the 160000th of
    // 200000, 800000 tokens): a second pass reads over them to see it begin.
    auto wordRecords = [](std::size_t gap) {
        std::string s;
        // Each line has 4 tokens. 200000 lines make 800000 tokens, a count of 160000, while a
        // first pass completes all 200000 records: 40000 waiting, more than surplusRoom (16384).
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
        Read read = streamed(input, block, largest, twice);
        ASSERT_TRUE(sameTables(read, whole)) << input.size() << " bytes";
        // A record takes at least 8 bytes (four 1-byte tokens, each with a blank), so one block
        // completes at most block / 8 records, plus one that straddles the boundary.
        EXPECT_LE(largest, surplusRoom + block / 8 + 1) << input.size() << " bytes";
        EXPECT_EQ(twice, readTwice) << input.size() << " bytes";
    }
    // Ordinary records are read once.
    std::size_t largest = 0;
    bool twice = true;
    // 30000 tokens give 6000 records; none has to wait long enough to trigger a second pass.
    Read once = streamed(plain + plain, block, largest, twice);
    EXPECT_EQ(once.count, 6000);
    EXPECT_FALSE(twice);
}

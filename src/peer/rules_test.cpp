// The reading rules written plainly: where each token lands and what the
// amount makes of it, every prefix and one huge token without harm, and the
// same records as the settlement's fast reader on inputs of every shape.
#include "peer/rules.h"
#include "exchange/records.h"
#include "support.h"

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// Everything one plain reading reported, kept for comparison: each token and each record as the
// events told them, plus the reader's own token count and settled end, copied once endRules has
// run.
struct RulesRead {
    std::vector<RulesToken> tokens;
    std::vector<FareRecord> records;  // every record, counted or not
    std::int64_t tokenCount = 0;
    SettledBytes settled{};
};

// Feeds the rules reader `piece` bytes at a time in the order startRules, readByRules per chunk,
// endRules. With the default npos, min picks the whole input as one chunk and the next step ends
// the loop. An empty input makes no readByRules call, only the start and the end. Example: 7 bytes
// with piece 3 are fed as 3, 3 and 1.
RulesRead readPlainly(std::string_view input, std::size_t piece = std::string_view::npos, bool continued = false) {
    RulesRead read;
    RulesReader reader;
    startRules(reader, continued);
    // The record event's second argument is dropped; only the record itself is kept.
    const RulesEvents events{[&read](const RulesToken& t) { read.tokens.push_back(t); },
                             [&read](const FareRecord& r, std::int64_t) { read.records.push_back(r); }};
    for (std::size_t at = 0; at < input.size(); at += piece)
        readByRules(reader, input.data() + at, std::min(piece, input.size() - at), events);
    // endRules is what reports the token and record still under way when the input stops, so the
    // last record appears in `records` even when it has fewer than five tokens.
    endRules(reader, events);
    read.tokenCount = reader.tokens;
    read.settled = reader.settled;
    return read;
}

// Every record the settlement's reader hands out, fed `piece` bytes a read.
std::vector<FareRecord> fastRecords(std::string_view input, std::size_t piece, bool continued, SettledBytes& settled) {
    // `table` is the buffer readRecords fills on each turn, and only its first `reading.handed`
    // entries are new; `records` gathers them across all turns.
    std::vector<FareRecord> records, table;
    RecordReading reading;
    // The byte source the fast reader pulls from: at most `piece` bytes per call, taken from
    // cursor.offset, which it then advances. At the end of the input n is 0, so the source reports
    // no more bytes.
    auto bytes = [input, piece](DataCursor& cursor, char* into, std::size_t room) {
        auto at = static_cast<std::size_t>(cursor.offset);
        std::size_t n = std::min({room, piece, input.size() - at});
        std::memcpy(into, input.data() + at, n);
        cursor.offset += static_cast<std::int64_t>(n);
        return static_cast<ssize_t>(n);
    };
    startReading(reading, table, bytes, continued);
    // Each true turn appends that turn's handed records; the loop stops once readRecords returns
    // false.
    while (readRecords(reading))
        records.insert(records.end(), table.begin(), table.begin() + static_cast<std::ptrdiff_t>(reading.handed));
    settled = reading.settled;
    return records;
}

// Record fields are fixed-size char arrays that may fill all `room` bytes with no terminator;
// strnlen stops at `room`, so a full field reads as exactly `room` characters.
std::string field(const char* text, std::size_t room) { return std::string(text, strnlen(text, room)); }

}  // namespace

TEST(ReadingRules, EachTokenKnowsItsPlaceItsFieldAndItsRecord) {
    RulesRead r = readPlainly("a BUS c 12x\n  d METRO\te 300 f\ng");
    ASSERT_EQ(r.tokens.size(), 10u);
    // The lettered amount "12x" ends record 0 at field 3, and its letters "x" become that record's
    // last field. So "d" opens record 1 at field 0 after only four tokens, and record 1 then runs
    // all five fields. Offsets count from the input's first byte: "d" sits at 14, after "12x", the
    // line end and two spaces.
    const struct {
        std::int64_t offset, line, record;
        int field;
    } want[] = {{0, 1, 0, 0},  {2, 1, 0, 1},  {6, 1, 0, 2},  {8, 1, 0, 3},  {14, 2, 1, 0},
                {16, 2, 1, 1}, {22, 2, 1, 2}, {24, 2, 1, 3}, {28, 2, 1, 4}, {30, 3, 2, 0}};
    for (std::size_t i = 0; i < r.tokens.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(r.tokens[i].offset, want[i].offset);
        EXPECT_EQ(r.tokens[i].line, want[i].line);
        EXPECT_EQ(r.tokens[i].record, want[i].record);
        EXPECT_EQ(r.tokens[i].field, want[i].field);
        // `index` is the token's running number over the whole input, not within its record.
        EXPECT_EQ(r.tokens[i].index, static_cast<std::int64_t>(i));
    }
    EXPECT_EQ(r.tokens[3].shape, AmountShape::Lettered);
    EXPECT_EQ(r.tokens[7].shape, AmountShape::Number);
    // The last record is under way at the end: it is told, though a
    // settlement would not count it (10 tokens make 2 records).
    ASSERT_EQ(r.records.size(), 3u);
    EXPECT_EQ(r.records[0].amount, 12);
    EXPECT_EQ(field(r.records[0].token5, 8), "x");
    EXPECT_EQ(field(r.records[1].token1, 13), "d");
    EXPECT_EQ(r.records[1].amount, 300);
    EXPECT_EQ(field(r.records[2].token1, 13), "g");
}

TEST(ReadingRules, WhatAnAmountMakesOfItsToken) {
    // Each case places the amount fourth, after "a BUS c". "-x" and "+" alone are words, and
    // twenty nines overflow but stay a Number whose value is held at INT64_MAX.
    const struct {
        const char* amount;
        AmountShape shape;
        std::int64_t value;
        const char* last;  // the record's last field
    } cases[] = {
        {"1650", AmountShape::Number, 1650, "e"},      {"+5", AmountShape::Number, 5, "e"},
        {"-250", AmountShape::Number, -250, "e"},      {"12abc", AmountShape::Lettered, 12, "abc"},
        {"-7x", AmountShape::Lettered, -7, "x"},       {"word", AmountShape::Word, 0, "word"},
        {"-x", AmountShape::Word, 0, "-x"},            {"+", AmountShape::Word, 0, "+"},
        {"99999999999999999999", AmountShape::Number, INT64_MAX, "e"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.amount);
        RulesRead r = readPlainly(std::string("a BUS c ") + c.amount + " e");
        ASSERT_GE(r.tokens.size(), 4u);
        EXPECT_EQ(r.tokens[3].shape, c.shape);
        ASSERT_FALSE(r.records.empty());
        EXPECT_EQ(r.records[0].amount, c.value);
        EXPECT_EQ(field(r.records[0].token5, 8), c.last);
        // A number alone leaves "e" to the record; anything else ends it, and
        // "e" starts the next.
        EXPECT_EQ(r.records.size(), c.shape == AmountShape::Number ? 1u : 2u);
    }
}

// In the first two cases NULs before the first token count as white space. In a continued reading,
// bytes that reach the first white space, NULs included, finish a token already settled and are
// not counted.
TEST(ReadingRules, LeadingNulsAreWhiteSpaceAndAContinuedTokenIsNone) {
    const struct {
        std::string input;
        bool continued;
        std::int64_t tokens;
        std::int64_t firstOffset;  // of the first token
        std::int64_t firstLength;
    } cases[] = {
        {std::string("\0\0abc d", 7), false, 2, 2, 3},
        {std::string("\0 \0\nabc", 7), false, 1, 4, 3},
        {std::string("ab\0c d", 6), false, 2, 0, 4},     // a NUL inside a token is in it
        {std::string("x \0 y", 5), false, 3, 0, 1},      // and after the first one, one itself
        {std::string("\0\0bc d", 6), true, 1, 5, 1},     // the rest of a settled token, after the NULs
        {std::string("\0\0bc\0\0 \0d", 9), true, 1, 8, 1},
        {std::string("\0 bc d", 6), true, 2, 2, 2},       // white space first: nothing went on it
        {"bcdef", true, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(hex(c.input) + (c.continued ? " continued" : ""));
        // Chunks of 1, of 3 and of the whole input plus one must all agree, so no result may
        // depend on where a chunk boundary falls, including one between NULs.
        for (std::size_t piece : {std::size_t{1}, std::size_t{3}, c.input.size() + 1}) {
            RulesRead r = readPlainly(c.input, piece, c.continued);
            ASSERT_EQ(r.tokenCount, c.tokens);
            // With no token at all there is no first token to check.
            if (c.tokens == 0) continue;
            EXPECT_EQ(r.tokens[0].offset, c.firstOffset);
            EXPECT_EQ(r.tokens[0].length, c.firstLength);
        }
    }
}

TEST(ReadingRules, EveryPrefixAndOneHugeTokenReadWithoutHarm) {
    const std::string input = "c1 BUS\x01 t 1650 k\nc2 METRO t -x k c3";
    for (std::size_t n = 0; n <= input.size(); ++n) {
        // Chunk sizes cycle through 1, 2 and 3 as the prefix grows, so each cut point is also met
        // under different chunking.
        RulesRead r = readPlainly(input.substr(0, n), 1 + n % 3);
        // The rules hold for every prefix: the count equals the tokens reported, and no more bytes
        // are settled than were given.
        ASSERT_EQ(r.tokenCount, static_cast<std::int64_t>(r.tokens.size())) << n;
        ASSERT_LE(r.settled.bytes, static_cast<std::int64_t>(n)) << n;
    }
    // The 0x01 byte inside the second token marks that token as holding a control byte.
    EXPECT_TRUE(readPlainly(input).tokens[1].control);
    // 8 << 20 is 8388608 bytes, far past the token head's room.
    std::string huge(8 << 20, 'Z');
    RulesRead r = readPlainly("a " + huge + " c 1 e", 4096);
    ASSERT_EQ(r.tokens.size(), 5u);
    EXPECT_EQ(r.tokens[1].length, static_cast<std::int64_t>(huge.size()));
    // Only the first tokenHeadRoom bytes of a token are kept in its head; `length` still carries
    // the full size.
    EXPECT_EQ(std::string(r.tokens[1].head, tokenHeadRoom), std::string(tokenHeadRoom, 'Z'));
    EXPECT_EQ(std::string(r.records[0].mode, 6), "ZZZZZZ");
    // The input is 2 + huge + 6 bytes, all settled: the last token "e" has no white space after
    // it, so it is settled as still open.
    EXPECT_EQ(r.settled.bytes, static_cast<std::int64_t>(huge.size() + 8));
    EXPECT_TRUE(r.settled.openToken);
}

TEST(ReadingRules, GiveTheRecordsAndTheSettledEndTheFastReaderGives) {
    // The fast reader tells only the counted records; the rules tell every
    // one, so the first tokens / 5 of them are compared.
    std::mt19937 random(20261211);
    // A random token of 1 to `longest` bytes, drawn from a 12-byte set that includes NUL, sign
    // bytes and bytes above 0x7f, so words can look like amounts or signs alone, or hold NULs.
    auto word = [&](std::size_t longest) {
        std::string w(1 + random() % longest, 'x');
        for (char& c : w) c = "AZaz09\xC8\xFF\0-+\x01"[random() % 12];
        return w;
    };
    const char* blanks[] = {" ", "\n", "\t", "  ", "\r\n", "\v"};
    for (int round = 0; round < 300; ++round) {
        std::string input;
        int tokens = static_cast<int>(random() % 120);
        for (int t = 0; t < tokens; ++t) {
            // Picks 0 to 3 give an amount from -500 to 3499, a carrier name, a word of up to 20
            // bytes and a word of up to 3 bytes, each once in four.
            std::size_t pick = random() % 4;
            input += pick == 0 ? std::to_string(static_cast<int>(random() % 4000) - 500)
                     : pick == 1 ? std::string(random() % 2 ? "BUS" : "METRO")
                                 : word(pick == 2 ? 20 : 3);
            input += blanks[random() % 6];
        }
        // In a third of the rounds, up to 19 leading NULs test the white-space rule at the start.
        if (random() % 3 == 0) input.insert(0, std::string(random() % 20, '\0'));
        bool continued = random() % 4 == 0;
        // The two readers get separate random chunk sizes from 1 to 97, so their agreement cannot
        // depend on matching chunk boundaries.
        RulesRead plain = readPlainly(input, 1 + random() % 97, continued);
        SettledBytes settled{};
        std::vector<FareRecord> fast = fastRecords(input, 1 + random() % 97, continued, settled);
        // The fast reader hands out only complete records, so its count must be the plain token
        // count divided by 5, rounded down.
        ASSERT_EQ(static_cast<std::int64_t>(fast.size()), plain.tokenCount / 5) << hex(input);
        ASSERT_EQ(settled.bytes, plain.settled.bytes) << hex(input);
        ASSERT_EQ(settled.openToken, plain.settled.openToken) << hex(input);
        // The plain reader also reports a trailing partial record, so it may hold one record more
        // than the fast reader; the comparison below covers only the ones they share.
        ASSERT_GE(plain.records.size(), fast.size()) << hex(input);
        for (std::size_t i = 0; i < fast.size(); ++i)
            ASSERT_EQ(std::memcmp(&fast[i], &plain.records[i], sizeof fast[i]), 0) << "record " << i << " of " << hex(input);
    }
}

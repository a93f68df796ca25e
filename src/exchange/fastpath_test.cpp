// The fast path's two x86 kernels held to each other: the SSE2 one, which
// any x86 processor runs, and the 64-byte one, which runs where the
// processor has it. Whatever the bytes, both must read the same records,
// byte for byte, from the same offsets, stop at the same place and note the
// same cut tokens. (The whole reader, with whichever kernel the processor
// takes, is held to the plain reading rules by the reader's own tests and
// the fuzz target; the portable twin by the same, in the plain build.)
#include "exchange/fastpath.h"
#include "exchange/tokens.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#ifdef FARE_X86_READER

namespace {

struct FastRead {
    std::vector<FareRecord> records;
    std::vector<std::int64_t> starts;
    std::size_t stoppedAt;
    bool cut;
};

// Reads from `at` in `input` with the kernel given, as the record reader
// calls it: the bytes after `input` are not there to read.
FastRead readWith(OrdinaryKernel kernel, const std::string& input, std::size_t at) {
    // A copy of exactly the input's size, so that a read past its end is
    // caught by the address sanitizer.
    std::vector<unsigned char> bytes(input.begin(), input.end());
    FastRead read{{}, {}, 0, false};
    const unsigned char* end = bytes.data() + bytes.size();
    const unsigned char* p = bytes.data() + at;
    const unsigned char* stop = readOrdinaryRecordsWith(kernel, p, end, 1000, read.records, read.starts, read.cut);
    read.stoppedAt = static_cast<std::size_t>(stop - bytes.data());
    return read;
}

std::string recordBytes(const std::vector<FareRecord>& records) {
    std::string out(records.size() * sizeof(FareRecord), '\0');
    if (!records.empty()) std::memcpy(out.data(), records.data(), out.size());
    return out;
}

void expectSameReading(const std::string& input, std::size_t at = 0) {
    FastRead narrow = readWith(ordinaryBatch16, input, at);
    FastRead wide = readWith(ordinaryBatch64, input, at);
    SCOPED_TRACE(hex(input));
    ASSERT_EQ(narrow.stoppedAt, wide.stoppedAt);
    ASSERT_EQ(narrow.cut, wide.cut);
    ASSERT_EQ(narrow.starts, wide.starts);
    ASSERT_TRUE(sameBytes(recordBytes(wide.records), recordBytes(narrow.records)));
}

// Ordinary records of varying token lengths and blanks between them.
std::string ordinaryRecords(std::mt19937& random, int count) {
    static const char* blanks[] = {" ", "  ", "\t", "\n", "\r\n", " \v ", "\f"};
    auto token = [&random](int longest, const char* alphabet) {
        std::string t(1 + random() % static_cast<unsigned>(longest), 'x');
        for (char& c : t) c = alphabet[random() % std::strlen(alphabet)];
        return t;
    };
    std::string out;
    for (int i = 0; i < count; ++i) {
        const char* mode = random() % 2 ? "BUS" : "METRO";
        out += token(14, "0123456789") + blanks[random() % 7] + mode + blanks[random() % 7] + token(6, "0123456789AZ") +
               blanks[random() % 7] + token(8, "0123456789") + blanks[random() % 7] + token(9, "C0123456789") +
               blanks[random() % 7];
    }
    return out;
}

}  // namespace

TEST(FastPath, BothKernelsReadOrdinaryRecordsAlikeFromEveryStartAndToEveryEnd) {
    if (!wideKernelAvailable()) GTEST_SKIP() << "this processor cannot run the 64-byte kernel";
    std::mt19937 random(7);
    std::string input = ordinaryRecords(random, 120);
    // Every prefix: the last records meet the end of the block, and the
    // kernels stop where fewer than ordinaryLookahead bytes are left.
    for (std::size_t size = 0; size <= input.size(); size += 7) expectSameReading(input.substr(0, size));
    // Long enough to take several stretches, and to fill a batch.
    expectSameReading(ordinaryRecords(random, 3000));
}

TEST(FastPath, BothKernelsStopAtTheSameRecordOfAnotherKind) {
    if (!wideKernelAvailable()) GTEST_SKIP() << "this processor cannot run the 64-byte kernel";
    std::mt19937 random(11);
    // Records of another kind, which end the ordinary ones: an amount too
    // long, signed or not a number, tokens that do not end within 64 bytes,
    // a last token that reaches the end. Among them, records the fast path
    // reads although they are not what a peer writes: a NUL or a control
    // byte inside a token, a mode longer than its room, bytes above 0x7F,
    // leading blanks, an amount of zeros.
    const std::string breaks[] = {
        "a BUS c 123456789 e\n", "a BUS c +5 e\n", "a BUS c 12x e\n", "a BUS c word e\n",
        std::string(70, 'q') + " BUS c 1 e\n", "a BUS c 1 " + std::string(60, 'e') + "\n",
        std::string("a BU\0S c 1 e\n", 13), "a BUS\x01 c 1 e\n", "a METROPOLIS c 1 e\n",
        "a \xC3\xA9 c 1 e\n", "a BUS c 1 e", std::string("\0\0 a BUS c 1 e\n", 15),
        "          a   BUS   c   1   e          ", "a BUS c 00000000 e\n"};
    std::vector<std::string> ends(std::begin(breaks), std::end(breaks));
    // Records whose last token ends just inside the 64 bytes after the
    // record before, at their edge, and just past it; before them, a blank
    // and more or none.
    for (std::size_t lead : {0, 1, 20})
        for (std::size_t stop = 60; stop <= 67; ++stop)
            ends.push_back(std::string(lead, ' ') + "a BUS c 1 " + std::string(stop - lead - 10, 'e') + "\n");
    for (const std::string& brk : ends) {
        for (int before : {0, 1, 5, 40}) {
            // The records before end with a line feed: `brk` begins where
            // the record before ended.
            std::string input = ordinaryRecords(random, before);
            if (!input.empty()) input.back() = '\n';
            input += brk + ordinaryRecords(random, 5);
            expectSameReading(input);
        }
    }
}

TEST(FastPath, BothKernelsAgreeOnRandomBytes) {
    if (!wideKernelAvailable()) GTEST_SKIP() << "this processor cannot run the 64-byte kernel";
    std::mt19937 random(13);
    // Its terminating NUL is one of the bytes.
    const char bytes[] = "0123456789 \t\n\v\f\r BUSMETRO+-x\x01\x7F\x80\xFF";
    const std::string alphabet(bytes, sizeof bytes);
    for (int round = 0; round < 3000; ++round) {
        std::string input = ordinaryRecords(random, static_cast<int>(random() % 6));
        // A few records' worth of bytes, some changed to any of the above.
        for (std::size_t i = 0; i < input.size(); ++i)
            if (random() % 16 == 0) input[i] = alphabet[random() % alphabet.size()];
        std::size_t at = input.empty() ? 0 : random() % input.size();
        // The kernels are called where no token is under way.
        while (at > 0 && at < input.size() && !isWhiteSpace(static_cast<unsigned char>(input[at - 1]))) --at;
        expectSameReading(input, at);
    }
}

#endif

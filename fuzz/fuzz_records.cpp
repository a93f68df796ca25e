// libFuzzer target: the record reader, fed arbitrary bytes. The first byte
// chooses where the input is split across two reads, and with its top bit
// whether the input continues a token settled before.
//
// Properties: the count is the number of white-space separated tokens
// divided by 5; every text field is terminated within its room; the records
// handed out, the settled bytes' end and what is noted as irregular equal
// what the reading rules written plainly (peer/rules.h) make of the input;
// and reading it in one block, split in two, or in small blocks (a second
// pass then comes soon), gives the same records, the same total and the same
// settled bytes. The control-byte search agrees with a byte loop. On x86,
// where the processor runs it, the fast path's 64-byte kernel reads what
// its SSE2 kernel reads, from the input's start and from after a blank.
#include "peer/rules.h"
#include "exchange/fastpath.h"
#include "exchange/records.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

// The reading rules, written plainly (peer/rules.h), over the whole
// input: the records that count, and the tokens.
std::vector<FareRecord> reference(const std::string& s, bool continued, std::int64_t& tokens, SettledBytes& settled,
                                  bool& irregular) {
    std::vector<FareRecord> out;
    RulesReader reader;
    startRules(reader, continued);
    irregular = false;
    const RulesEvents events{[&irregular](const RulesToken& t) {
                                 if (t.field == static_cast<int>(amountField))
                                     irregular |= t.shape != AmountShape::Number || !isDigit(static_cast<unsigned char>(t.head[0]));
                                 else
                                     irregular |= static_cast<std::size_t>(t.length) > fareFields[t.field].whole;
                             },
                             [&out](const FareRecord& r, std::int64_t) { out.push_back(r); }};
    readByRules(reader, s.data(), s.size(), events);
    endRules(reader, events);
    tokens = reader.tokens;
    settled = reader.settled;
    out.resize(std::min(out.size(), static_cast<std::size_t>(tokens / 5)));
    return out;
}

struct Read {
    std::vector<FareRecord> records;
    std::int64_t count;
    std::uint64_t total;  // wraps, defined, for comparing only
    SettledBytes settled;
    bool irregular;
};

// Reads through the one reading, in blocks of `block` bytes, each read cut
// short at `split`; the handed-out records are kept aside to compare.
Read streamed(const std::string& s, std::size_t block, std::size_t split, bool continued) {
    Read read{{}, 0, 0, {}, false};
    std::vector<FareRecord> table;
    RecordReading reading;
    auto bytes = [&s, split](DataCursor& cursor, char* into, std::size_t room) {
        auto at = static_cast<std::size_t>(cursor.offset);
        std::size_t n = std::min(room, std::min(at < split ? split : s.size(), s.size()) - at);
        std::memcpy(into, s.data() + at, n);
        cursor.offset += static_cast<std::int64_t>(n);
        return static_cast<ssize_t>(n);
    };
    startReading(reading, table, bytes, continued, block);
    while (readRecords(reading)) {
        check(reading.handed <= table.size());
        read.records.insert(read.records.end(), table.begin(), table.begin() + static_cast<std::ptrdiff_t>(reading.handed));
    }
    check(reading.finished && !reading.failed);
    read.count = reading.count;
    read.settled = reading.settled;
    read.irregular = reading.irregular;
    for (const FareRecord& r : read.records) read.total += static_cast<std::uint64_t>(r.amount);
    return read;
}

bool same(const std::vector<FareRecord>& a, const std::vector<FareRecord>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}

bool same(const SettledBytes& a, const SettledBytes& b) { return a.bytes == b.bytes && a.openToken == b.openToken; }

#ifdef FARE_X86_READER
// Both kernels from `at`, where no token is under way, over a copy of
// exactly the input's bytes.
void kernelsAgree(const std::string& input, std::size_t at) {
    std::vector<unsigned char> bytes(input.begin(), input.end());
    const unsigned char* end = bytes.data() + bytes.size();
    std::vector<FareRecord> narrow, wide;
    std::vector<std::int64_t> narrowStarts, wideStarts;
    bool narrowCut = false, wideCut = false;
    const unsigned char* narrowStop =
        readOrdinaryRecordsWith(ordinaryBatch16, bytes.data() + at, end, 0, narrow, narrowStarts, narrowCut);
    const unsigned char* wideStop =
        readOrdinaryRecordsWith(ordinaryBatch64, bytes.data() + at, end, 0, wide, wideStarts, wideCut);
    check(narrowStop == wideStop && narrowCut == wideCut && narrowStarts == wideStarts && same(narrow, wide));
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t splitAt = input.empty() ? 0 : (data[0] & 0x7f) % (input.size() + 1);
    bool continued = (data[0] & 0x80) != 0;

    Read whole = streamed(input, input.size() + 1, 0, continued);
    std::int64_t tokens = 0;
    SettledBytes settled{};
    bool irregular = false;
    std::vector<FareRecord> plain = reference(input, continued, tokens, settled, irregular);
    check(whole.count == tokens / 5);
    check(static_cast<std::int64_t>(whole.records.size()) == whole.count);
    for (const FareRecord& r : whole.records) check(r.token1[12] == 0 && r.token3[4] == 0 && r.token5[7] == 0);
    check(same(whole.records, plain));
    check(same(whole.settled, settled));
    check(whole.irregular == irregular);
    check(settled.bytes >= 0 && settled.bytes <= static_cast<std::int64_t>(input.size()));
    check((settled.bytes > 0) == (whole.count > 0));

    Read split = streamed(input, input.size() + 1, std::max<std::size_t>(splitAt, 1), continued);
    check(split.count == whole.count && same(split.records, whole.records) && same(split.settled, settled));
    check(split.irregular == irregular);

    Read small = streamed(input, 1 + data[0] % 7, 0, continued);
    check(small.count == whole.count && small.total == whole.total && same(small.records, whole.records));
    check(same(small.settled, settled));

    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    bool control = false;
    for (unsigned char c : input) control |= (c < 0x20 && !isWhiteSpace(c)) || c == 0x7F;
    check(hasControlByte(bytes, bytes + input.size()) == control);

#ifdef FARE_X86_READER
    if (wideKernelAvailable()) {
        kernelsAgree(input, 0);
        std::size_t at = splitAt;
        while (at > 0 && !isWhiteSpace(bytes[at - 1])) --at;
        kernelsAgree(input, at);
    }
#endif
    return 0;
}

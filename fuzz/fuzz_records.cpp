// libFuzzer target: the record reader, fed arbitrary bytes. The first byte
// chooses where the input is split across two blocks, and with its top bit
// whether the input continues a token settled before.
//
// Properties: the count is the number of white-space separated tokens
// divided by 5; every text field is terminated within its room; the table
// and the settled bytes' end equal what the reading rules written plainly
// (peer/rules.h) make of it; and reading in one block, in two, or in
// small blocks with the counted records taken off the front, gives the same
// records, the same total and the same settled bytes.
#include "peer/rules.h"
#include "exchange/scan.h"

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
std::vector<FareRecord> reference(const std::string& s, bool continued, std::int64_t& tokens, SettledBytes& settled) {
    std::vector<FareRecord> out;
    RulesReader reader;
    startRules(reader, continued);
    const RulesEvents events{nullptr, [&out](const FareRecord& r, std::int64_t) { out.push_back(r); }};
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
};

// Reads in blocks of `block` bytes, taking counted records off the front as
// the settlement does; the taken ones are kept aside to compare.
Read streamed(const std::string& s, std::size_t block, bool continued) {
    Read read{{}, 0, 0, {}};
    std::vector<FareRecord> table;
    RecordScan scan;
    startRecords(scan, table, continued);
    auto take = [&](std::size_t n) {
        read.records.insert(read.records.end(), table.begin(), table.begin() + static_cast<std::ptrdiff_t>(n));
        dropRecords(scan, n);
    };
    for (std::size_t at = 0; at < s.size(); at += block) {
        scanRecords(scan, s.data() + at, std::min(block, s.size() - at));
        take(readyRecords(scan));
    }
    read.count = finishRecords(scan);
    read.settled = scan.settled;
    take(table.size());
    if (needsSecondPass(scan, read.count)) {
        startSecondPass(scan, read.count);
        for (std::size_t at = 0; at < s.size() && !secondPassDone(scan); at += block) {
            scanRecords(scan, s.data() + at, std::min(block, s.size() - at));
            take(readyRecords(scan));
        }
        finishRecords(scan);
        read.settled = scan.settled;
        take(table.size());
    }
    check(scan.settledKnown);
    for (const FareRecord& r : read.records) read.total += static_cast<std::uint64_t>(r.amount);
    return read;
}

bool same(const std::vector<FareRecord>& a, const std::vector<FareRecord>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0);
}

bool same(const SettledBytes& a, const SettledBytes& b) { return a.bytes == b.bytes && a.openToken == b.openToken; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::size_t split = input.empty() ? 0 : (data[0] & 0x7f) % (input.size() + 1);
    bool continued = (data[0] & 0x80) != 0;

    Read whole = streamed(input, input.size() + 1, continued);
    std::int64_t tokens = 0;
    SettledBytes settled{};
    std::vector<FareRecord> plain = reference(input, continued, tokens, settled);
    check(whole.count == tokens / 5);
    check(static_cast<std::int64_t>(whole.records.size()) == whole.count);
    for (const FareRecord& r : whole.records) check(r.token1[12] == 0 && r.token3[4] == 0 && r.token5[7] == 0);
    check(same(whole.records, plain));
    check(same(whole.settled, settled));
    check(settled.bytes >= 0 && settled.bytes <= static_cast<std::int64_t>(input.size()));
    check((settled.bytes > 0) == (whole.count > 0));

    std::vector<FareRecord> table;
    RecordScan scan;
    startRecords(scan, table, continued);
    scanRecords(scan, input.data(), split);
    scanRecords(scan, input.data() + split, input.size() - split);
    check(finishRecords(scan) == whole.count);
    check(same(table, whole.records));
    check(same(scan.settled, settled));

    Read small = streamed(input, 1 + data[0] % 7, continued);
    check(small.count == whole.count && small.total == whole.total && same(small.records, whole.records));
    check(same(small.settled, settled));
    return 0;
}

#include "exchange/records.h"

#include "exchange/fastpath.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The scan's state while a block is read. It is kept apart from the record
// being filled, so that writing a field's bytes cannot be taken to change
// the state, which can then stay in registers.
struct Cursor {
    std::int64_t tokens;
    std::int64_t recordStart;
    std::size_t length;
    int field;
    RecordStep step;
    bool irregular;
};

Cursor cursorOf(const RecordScan& scan) {
    return {scan.tokens, scan.recordStart, scan.length, scan.field, scan.step, scan.irregular};
}

void store(RecordScan& scan, const Cursor& at, const FareRecord& current) {
    scan.tokens = at.tokens;
    scan.recordStart = at.recordStart;
    scan.length = at.length;
    scan.field = at.field;
    scan.step = at.step;
    scan.irregular = at.irregular;
    scan.current = current;
}

void putText(Cursor& at, FareRecord& current, unsigned char c) {
    if (at.length < fareFields[at.field].kept) fieldText(current, at.field)[at.length] = static_cast<char>(c);
    ++at.length;
}

void beginText(Cursor& at, int field) {
    at.field = field;
    at.length = 0;
    at.step = RecordStep::Text;
}

void endRecord(Cursor& at, FareRecord& current, std::vector<FareRecord>& records, std::vector<std::int64_t>& starts) {
    records.push_back(current);
    starts.push_back(at.recordStart);
    current = FareRecord{};
    at.field = 0;
    at.step = RecordStep::Space;
}

void endText(Cursor& at, FareRecord& current, std::vector<FareRecord>& records, std::vector<std::int64_t>& starts) {
    if (at.field == 1) sealMode(current, at.length);
    at.irregular |= at.length > fareFields[at.field].whole;
    if (at.field == 4) {
        endRecord(at, current, records, starts);
        return;
    }
    ++at.field;
    at.step = RecordStep::Space;
}

void startRecords(RecordScan& scan, std::vector<FareRecord>& records, bool continued) {
    std::vector<std::int64_t> starts = std::move(scan.starts);
    starts.clear();
    starts.reserve(records.capacity());
    scan = RecordScan{};
    scan.records = &records;
    scan.starts = std::move(starts);
    scan.known = -1;
    scan.continued = continued;
    scan.step = continued ? RecordStep::DeadNul : RecordStep::Dead;
}

// Each step runs over as many bytes as it can in one tight loop and leaves
// the scan in a state that the next block resumes from, so a block may end
// anywhere, even inside a token.
void scanRecords(RecordScan& scan, const char* data, std::size_t size) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const auto* end = p + size;
    const auto* begin = p;
    const std::int64_t base = scan.offset;
    std::vector<FareRecord>& records = *scan.records;
    std::vector<std::int64_t>& starts = scan.starts;
    Cursor at = cursorOf(scan);
    FareRecord current = scan.current;
    NumberScan number = scan.number;
    while (p < end) {
        switch (at.step) {
        case RecordStep::Space: {
            if (at.field == 0 && end - p >= ordinaryLookahead) {
                std::size_t before = records.size();
                p = readOrdinaryRecords(p, end, base + (p - begin), records, starts, at.irregular);
                at.tokens += 5 * static_cast<std::int64_t>(records.size() - before);
            }
            while (p < end && isWhiteSpace(*p)) ++p;
            if (p == end) break;
            ++at.tokens;
            if (at.field == 0) at.recordStart = base + (p - begin);
            unsigned char c = *p;
            if (at.field == 3) {
                // Anything but plain unsigned digits garbles the records
                // after it, or may: a signed amount is noted too.
                if (c == '+' || c == '-') {
                    number = NumberScan{0, c == '-'};
                    scan.sign = static_cast<char>(c);
                    at.step = RecordStep::Sign;
                    at.irregular = true;
                    ++p;
                    break;
                }
                if (isDigit(c)) {
                    number = NumberScan{0, false};
                    at.step = RecordStep::Digits;
                    break;
                }
                // No number here: the amount stays 0 and this token is the
                // record's last field.
                at.field = 4;
                at.irregular = true;
            }
            beginText(at, at.field);
            [[fallthrough]];
        }
        case RecordStep::Text: {
            const unsigned char* start = p;
            while (p < end && !isWhiteSpace(*p)) ++p;
            auto n = static_cast<std::size_t>(p - start);
            std::size_t fieldRoom = fareFields[at.field].kept;
            std::size_t keep = at.length < fieldRoom ? std::min(n, fieldRoom - at.length) : 0;
            std::memcpy(fieldText(current, at.field) + at.length, start, keep);
            at.length += n;
            if (p < end) endText(at, current, records, starts);
            break;
        }
        case RecordStep::Sign:
            if (isDigit(*p)) {
                at.step = RecordStep::Digits;
                break;
            }
            // A lone sign is no number; the sign starts the last field.
            beginText(at, 4);
            putText(at, current, static_cast<unsigned char>(scan.sign));
            break;
        case RecordStep::Digits:
            while (p < end && isDigit(*p)) addDigit(number, *p++);
            if (p == end) break;
            current.amount = numberValue(number);
            if (isWhiteSpace(*p)) {
                at.field = 4;
                at.step = RecordStep::Space;
            } else {
                at.irregular = true;
                beginText(at, 4);
            }
            break;
        case RecordStep::DeadNul:
            while (p < end && *p == 0) ++p;
            if (p < end) at.step = isWhiteSpace(*p) ? RecordStep::Dead : RecordStep::Continuation;
            break;
        case RecordStep::Continuation:
            while (p < end && !isWhiteSpace(*p)) ++p;
            if (p < end) at.step = RecordStep::Dead;
            break;
        case RecordStep::Dead:
            while (p < end && (*p == 0 || isWhiteSpace(*p))) ++p;
            if (p < end) at.step = RecordStep::Space;
            break;
        }
    }
    scan.number = number;
    scan.offset = base + static_cast<std::int64_t>(size);
    store(scan, at, current);
}

void dropRecords(RecordScan& scan, std::size_t count) {
    // Past the surplus, a first pass keeps nothing: what it drops now, the
    // second pass reads again.
    if (scan.known < 0 && scan.overflowed) count = scan.records->size();
    scan.records->erase(scan.records->begin(), scan.records->begin() + static_cast<std::ptrdiff_t>(count));
    scan.starts.erase(scan.starts.begin(), scan.starts.begin() + static_cast<std::ptrdiff_t>(count));
    scan.dropped += static_cast<std::int64_t>(count);
}

// How many records at the front of the table are to be handed out now:
// surely counted, and not handed out by a first pass.
std::size_t readyRecords(RecordScan& scan) {
    std::vector<FareRecord>& records = *scan.records;
    bool firstPass = scan.known < 0;
    if (firstPass && scan.overflowed) {
        dropRecords(scan, records.size());
        return 0;
    }
    // A second pass reads again the records the first one handed out.
    if (scan.dropped < scan.handFrom)
        dropRecords(scan, std::min(records.size(), static_cast<std::size_t>(scan.handFrom - scan.dropped)));
    std::int64_t counted = (firstPass ? scan.tokens / 5 : scan.known) - scan.dropped;
    std::size_t ready = std::min(records.size(), static_cast<std::size_t>(std::max<std::int64_t>(counted, 0)));
    if (firstPass && records.size() - ready > surplusRoom) {
        scan.overflowed = true;
        scan.handFrom = scan.dropped + static_cast<std::int64_t>(ready);
    }
    return ready;
}

// The first record not counted began once the table holds one past the
// count, or the reading is inside one.
bool secondPassDone(const RecordScan& scan) {
    bool nextBegun = !scan.records->empty() || scan.field > 0 || scan.step == RecordStep::Text ||
                     scan.step == RecordStep::Sign || scan.step == RecordStep::Digits;
    return scan.dropped >= scan.known && nextBegun;
}

// Ends a pass: the table keeps exactly the counted records still to be
// handed out, and the whole count, tokens / 5, is returned. `settled` is
// set, except after a first pass that left records to a second one.
std::int64_t finishRecords(RecordScan& scan, SettledBytes& settled) {
    std::vector<FareRecord>& records = *scan.records;
    std::vector<std::int64_t>& starts = scan.starts;
    Cursor at = cursorOf(scan);
    FareRecord current = scan.current;
    // A token under way at the end of the input reached it with no white
    // space after it.
    bool openToken = false;
    switch (at.step) {
    case RecordStep::Space:
        if (at.field > 0) endRecord(at, current, records, starts);
        break;
    case RecordStep::Text:
        openToken = true;
        endText(at, current, records, starts);
        if (at.field > 0) endRecord(at, current, records, starts);
        break;
    case RecordStep::Sign:
        openToken = true;
        beginText(at, 4);
        putText(at, current, static_cast<unsigned char>(scan.sign));
        endRecord(at, current, records, starts);
        break;
    case RecordStep::Digits:
        openToken = true;
        current.amount = numberValue(scan.number);
        endRecord(at, current, records, starts);
        break;
    case RecordStep::Dead:
    case RecordStep::DeadNul:
    case RecordStep::Continuation:
        break;
    }
    store(scan, at, current);
    bool firstPass = scan.known < 0;
    std::int64_t count = firstPass ? scan.tokens / 5 : scan.known;
    if (firstPass && scan.overflowed) {
        dropRecords(scan, records.size());
        return count;
    }
    if (scan.dropped < scan.handFrom)
        dropRecords(scan, std::min(records.size(), static_cast<std::size_t>(scan.handFrom - scan.dropped)));
    std::int64_t kept = std::max<std::int64_t>(count - scan.dropped, 0);
    // Only a record in its last token can be under way at the end and still
    // be counted; any other record under way is the first one not counted,
    // and the settled bytes end where it began.
    settled = SettledBytes{};
    if (count > 0 && static_cast<std::size_t>(kept) < records.size()) {
        settled.bytes = starts[static_cast<std::size_t>(kept)];
    } else if (count > 0) {
        settled.bytes = scan.offset;
        settled.openToken = openToken;
    }
    records.resize(std::min(records.size(), static_cast<std::size_t>(kept)));
    starts.resize(records.size());
    return count;
}

// The same bytes from their start, into the same table, handing out the
// counted records the first pass did not.
void startSecondPass(RecordReading& reading) {
    RecordScan& scan = reading.scan;
    std::int64_t from = scan.handFrom;
    scan.records->clear();
    startRecords(scan, *scan.records, scan.continued);
    scan.known = reading.count;
    scan.handFrom = from;
    reading.secondPass = true;
    reading.cursor = DataCursor{};
}

}  // namespace

void startReading(RecordReading& reading, std::vector<FareRecord>& table, ReadBytes read, bool continued,
                  std::size_t block) {
    // Only the allocations of an earlier reading are kept: the rest of it
    // may never have been set.
    std::vector<std::int64_t> starts = std::move(reading.scan.starts);
    std::vector<char> buffer = std::move(reading.buffer);
    reading = RecordReading{};
    reading.read = std::move(read);
    reading.buffer = std::move(buffer);
    reading.buffer.resize(std::max<std::size_t>(block, 1));
    // Room for every record one block can complete (a record takes at least
    // eight bytes; the fast path may append one more and take it back) and
    // for those waiting to be counted, so that the table is allocated once.
    table.clear();
    table.reserve(reading.buffer.size() / 8 + surplusRoom + 2);
    reading.scan.starts = std::move(starts);
    startRecords(reading.scan, table, continued);
}

bool readRecords(RecordReading& reading) {
    if (reading.finished) return false;
    RecordScan& scan = reading.scan;
    dropRecords(scan, reading.handed);
    reading.handed = 0;
    for (;;) {
        // A second pass reads the bytes the first one read, and only until
        // the first record not counted begins.
        std::size_t want = reading.buffer.size();
        // A second pass past the first one's end, still looking for where
        // the counted records end: the file was written again in place
        // between the passes (a hole jumped over reaches further), and the
        // two passes no longer read the same bytes.
        bool overrun = false;
        if (reading.secondPass) {
            std::int64_t left = reading.bytes - reading.cursor.offset;
            overrun = left < 0 && !secondPassDone(scan);
            want = secondPassDone(scan) || left <= 0
                       ? 0
                       : static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(want)));
        }
        ssize_t n = want == 0 ? 0 : reading.read(reading.cursor, reading.buffer.data(), want);
        if (n > 0) {
            // Holes are read as no bytes at all: the bytes are the last n
            // before the cursor.
            scan.offset = reading.cursor.offset - n;
            scanRecords(scan, reading.buffer.data(), static_cast<std::size_t>(n));
            reading.handed = readyRecords(scan);
            return true;
        }
        // A read error fails the whole reading: a part of the file is never
        // settled as if it were all.
        if (n < 0) {
            reading.failed = true;
            reading.error = errno;
        }
        if (!reading.secondPass) {
            reading.bytes = reading.cursor.offset;
            reading.count = finishRecords(scan, reading.settled);
            reading.tokens = scan.tokens;
            reading.irregular = scan.irregular;
            // Even when the first pass handed out every counted record, the
            // second finds where they end: the first one dropped the starts.
            if (!reading.failed && scan.overflowed) {
                startSecondPass(reading);
                continue;
            }
        } else {
            // A second pass that ends short of the first one's end has lost
            // bytes the first one read.
            if ((n == 0 && want != 0) || overrun) reading.failed = true;
            finishRecords(scan, reading.settled);
        }
        if (reading.failed) reading.settled = SettledBytes{};
        reading.handed = scan.records->size();
        reading.finished = true;
        return true;
    }
}

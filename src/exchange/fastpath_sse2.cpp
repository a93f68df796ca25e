// The fast path (fastpath.h) on x86: a batch of records at a time, read
// with SSE2 sixteen bytes a step, or with the 64-byte kernel where the
// processor has it; and the control-byte search.
#include "exchange/fastpath.h"

#include "exchange/tokens.h"

#include <bit>
#include <emmintrin.h>

namespace {

static_assert(offsetof(FareRecord, token5) + 8 == sizeof(FareRecord) &&
                  offsetof(FareRecord, token3) + 16 <= sizeof(FareRecord),
              "a field's store must stay inside the record");
// The stores below cover every byte of a record, so a record needs no
// zeroing first: token1's store reaches the mode, the mode's token3, and
// token3's the amount and token5, which are stored after it.
static_assert(offsetof(FareRecord, mode) <= 16 && offsetof(FareRecord, token3) <= offsetof(FareRecord, mode) + 16 &&
                  offsetof(FareRecord, amount) <= offsetof(FareRecord, token3) + 16 &&
                  offsetof(FareRecord, token5) <= offsetof(FareRecord, token3) + 16,
              "the field stores leave no byte of a record unwritten");

__m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// 64 bytes of 0xFF then 16 of zeros: the 16 bytes from (64 - n) on are
// all ones in the first n lanes, n from 0 to 64.
alignas(16) constexpr unsigned char ones[80] = {
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

__m128i firstLanes(std::size_t n) { return load16(ones + 64 - n); }

// The lanes of a token of `length` bytes that its field keeps: the first
// min(length, kept) lanes, without comparing the two.
__m128i keptLanes(int field, std::size_t length) {
    return _mm_and_si128(firstLanes(length), firstLanes(fareFields[field].kept));
}

// Puts a token's kept bytes, zeros after them, into its field with one
// vector store. Fields are stored in order, so a store that runs over the
// fields after it is overwritten by theirs. The last field takes an 8-byte
// store, so nothing is ever written past the record.
void storeField(FareRecord& record, int field, __m128i bytes) {
    auto* out = reinterpret_cast<__m128i*>(reinterpret_cast<char*>(&record) + fieldOffset[field]);
    if (field == 4)
        _mm_storel_epi64(out, bytes);
    else
        _mm_storeu_si128(out, bytes);
}

// Lanes of v from low to low + span, all ones: unsigned (c - low) <= span.
__m128i inRange(__m128i v, char low, char span) {
    __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(low));
    return _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(span)), shifted);
}

__m128i blankLanes(__m128i v) {
    return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), inRange(v, '\t', '\r' - '\t'));
}

unsigned blankMask16(const unsigned char* p) {
    return static_cast<unsigned>(_mm_movemask_epi8(blankLanes(load16(p))));
}

// Bit i set where p[i] is a decimal digit. `p` has 16 readable bytes.
unsigned digitMask(const unsigned char* p) {
    return static_cast<unsigned>(_mm_movemask_epi8(inRange(load16(p), '0', 9)));
}

// The blanks among the 64 bytes at p, bit i for p[i].
std::uint64_t blankMask64(const unsigned char* p) {
    return std::uint64_t{blankMask16(p)} | std::uint64_t{blankMask16(p + 16)} << 16 |
           std::uint64_t{blankMask16(p + 32)} << 32 | std::uint64_t{blankMask16(p + 48)} << 48;
}

// The index of the lowest set bit of a word that has one.
std::size_t lowest(std::uint64_t bits) { return static_cast<std::size_t>(__builtin_ctzll(bits)); }

// One record at p into `record`, or nullptr. `blank` is the mask of the
// blanks among the 64 bytes at p. Every byte of `record` is written when
// the record is read; `start` is set to the offset of its first token from
// p, and `over` gathers its tokens' lengths as OrdinaryBatch::over says.
const unsigned char* ordinaryRecord(const unsigned char* p, std::uint64_t blank, FareRecord& record,
                                    std::size_t& start, std::size_t& over) {
    std::uint64_t text = ~blank;
    std::uint64_t starts = text & ~(text << 1);
    std::uint64_t stops = blank & (text << 1);
    // Five stops make five whole tokens: a stop has text before it, so a
    // start, and the starts and stops alternate. Written out token by
    // token, without arrays or loops, so that every position stays in a
    // register.
    std::uint64_t stops1 = stops & (stops - 1), stops2 = stops1 & (stops1 - 1), stops3 = stops2 & (stops2 - 1),
                  stops4 = stops3 & (stops3 - 1);
    if (stops4 == 0) return nullptr;
    std::uint64_t starts1 = starts & (starts - 1), starts2 = starts1 & (starts1 - 1),
                  starts3 = starts2 & (starts2 - 1), starts4 = starts3 & (starts3 - 1);
    std::size_t start0 = lowest(starts), stop0 = lowest(stops);
    std::size_t start1 = lowest(starts1), stop1 = lowest(stops1);
    std::size_t start2 = lowest(starts2), stop2 = lowest(stops2);
    std::size_t start3 = lowest(starts3), stop3 = lowest(stops3);
    std::size_t start4 = lowest(starts4), stop4 = lowest(stops4);
    const unsigned char* amount = p + start3;
    std::size_t digits = stop3 - start3;
    if (digits > 8 || static_cast<std::size_t>(std::countr_zero(~digitMask(amount) | 0x10000u)) != digits)
        return nullptr;
    std::size_t length0 = stop0 - start0, length1 = stop1 - start1, length2 = stop2 - start2, length4 = stop4 - start4;
    // In field order: a field's store may run over the ones after it.
    storeField(record, 0, _mm_and_si128(load16(p + start0), keptLanes(0, length0)));
    __m128i modeLanes = keptLanes(1, length1);
    __m128i mode = load16(p + start1);
    storeField(record, 1, _mm_and_si128(mode, modeLanes));
    storeField(record, 2, _mm_and_si128(load16(p + start2), keptLanes(2, length2)));
    // The mode's seal (sealMode) from the bytes in hand, rather than from
    // the record just stored: a NUL among its kept bytes.
    if (_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(mode, _mm_setzero_si128()), modeLanes)) != 0)
        record.mode[5] = '\x01';
    std::uint64_t amountBytes;
    std::memcpy(&amountBytes, amount, sizeof amountBytes);
    record.amount = static_cast<std::int64_t>(digitRunValue(amountBytes, digits));
    storeField(record, 4, _mm_and_si128(load16(p + start4), keptLanes(4, length4)));
    // What a field holds whole less the token's length wraps below zero,
    // setting the top bit, only for a token longer than that.
    over |= (fareFields[0].whole - length0) | (fareFields[1].whole - length1) | (fareFields[2].whole - length2) |
            (fareFields[4].whole - length4);
    start = start0;
    return p + stop4;
}

// Records are read a batch at a time into the stack and appended to the
// table together, so that the loop never touches the table's bookkeeping.
constexpr std::size_t batchRecords = 256;

}  // namespace

const unsigned char* ordinaryBatch16(const unsigned char* p, const unsigned char* end, OrdinaryBatch& batch) {
    while (batch.count < batch.room && end - p >= ordinaryLookahead) {
        std::size_t first;
        const unsigned char* next = ordinaryRecord(p, blankMask64(p), batch.records[batch.count], first, batch.over);
        if (next == nullptr) {
            batch.stopped = true;
            break;
        }
        batch.firsts[batch.count++] = batch.offset + (p - batch.begin) + static_cast<std::int64_t>(first);
        p = next;
    }
    return p;
}

const unsigned char* readOrdinaryRecordsWith(OrdinaryKernel kernel, const unsigned char* p, const unsigned char* end,
                                             std::int64_t offset, std::vector<FareRecord>& records,
                                             std::vector<std::int64_t>& starts, bool& cut) {
    FareRecord held[batchRecords];
    std::int64_t firsts[batchRecords];
    OrdinaryBatch batch{p, offset, held, firsts, batchRecords, 0, 0, false};
    do {
        batch.count = 0;
        p = kernel(p, end, batch);
        records.insert(records.end(), held, held + batch.count);
        starts.insert(starts.end(), firsts, firsts + batch.count);
    } while (!batch.stopped && end - p >= ordinaryLookahead);
    cut |= (batch.over >> (8 * sizeof batch.over - 1)) != 0;
    return p;
}

bool wideKernelAvailable() {
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512vbmi") && __builtin_cpu_supports("avx512vbmi2") &&
           __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
}

const unsigned char* readOrdinaryRecords(const unsigned char* p, const unsigned char* end, std::int64_t offset,
                                         std::vector<FareRecord>& records, std::vector<std::int64_t>& starts,
                                         bool& cut) {
    return readOrdinaryRecordsWith(wideKernelAvailable() ? ordinaryBatch64 : ordinaryBatch16, p, end, offset, records,
                                   starts, cut);
}

bool hasControlByte(const unsigned char* p, const unsigned char* end) {
    __m128i found = _mm_setzero_si128();
    for (; end - p >= 16; p += 16) {
        __m128i v = load16(p);
        __m128i control = _mm_or_si128(inRange(v, 0, 0x1F), _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
        found = _mm_or_si128(found, _mm_andnot_si128(blankLanes(v), control));
    }
    bool any = _mm_movemask_epi8(found) != 0;
    for (; p < end; ++p) any |= (*p < 0x20 && !isWhiteSpace(*p)) || *p == 0x7F;
    return any;
}

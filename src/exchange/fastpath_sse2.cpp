// The fast path (fastpath.h) with SSE2: sixteen bytes a step.
#include "exchange/fastpath.h"

#include "exchange/tokens.h"

#include <bit>
#include <emmintrin.h>

namespace {

static_assert(offsetof(FareRecord, token5) + 8 == sizeof(FareRecord) &&
                  offsetof(FareRecord, token3) + 16 <= sizeof(FareRecord),
              "a field's store must stay inside the record");

__m128i load16(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Puts a token of `keep` bytes into its field, still empty, with one
// vector store: `in` has 16 readable bytes. Fields are filled in order and
// start zeroed, so a store that carries a field's bytes followed by zeros
// may run over the fields after it: they are still zero, and are written
// later. The last field takes an 8-byte store, so nothing is ever written
// past the record.
void storeField(FareRecord& record, int field, const unsigned char* in, std::size_t keep) {
    const __m128i index = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    __m128i wanted = _mm_cmplt_epi8(index, _mm_set1_epi8(static_cast<char>(keep)));
    auto* out = reinterpret_cast<__m128i*>(reinterpret_cast<char*>(&record) + fieldOffset[field]);
    if (field == 4)
        _mm_storel_epi64(out, _mm_and_si128(load16(in), wanted));
    else
        _mm_storeu_si128(out, _mm_and_si128(load16(in), wanted));
}

// Lanes of v from low to low + span, all ones: unsigned (c - low) <= span.
__m128i inRange(__m128i v, char low, char span) {
    __m128i shifted = _mm_sub_epi8(v, _mm_set1_epi8(low));
    return _mm_cmpeq_epi8(_mm_min_epu8(shifted, _mm_set1_epi8(span)), shifted);
}

__m128i blankLanes(__m128i v) {
    return _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), inRange(v, '\t', '\r' - '\t'));
}

// Bit i set where p[i] is a decimal digit. `p` has 16 readable bytes.
unsigned digitMask(const unsigned char* p) {
    return static_cast<unsigned>(_mm_movemask_epi8(inRange(load16(p), '0', 9)));
}

// The blanks among the 64 bytes at p, bit i for p[i].
std::uint64_t blankMask64(const unsigned char* p) {
    std::uint64_t mask = 0;
    for (int i = 0; i < 4; ++i)
        mask |= std::uint64_t{static_cast<unsigned>(_mm_movemask_epi8(blankLanes(load16(p + 16 * i))))} << (16 * i);
    return mask;
}

// Takes the lowest set bit's index out of `bits`: 64 when none is left.
std::size_t takeLowest(std::uint64_t& bits) {
    auto at = static_cast<std::size_t>(std::countr_zero(bits));
    bits &= bits - 1;
    return at;
}

// The value of the n digits at p, n from 1 to 8, without a loop: the
// digits go to the top bytes of a little-endian word, zeros before them,
// and are combined in pairs, then pairs of pairs, then halves.
std::uint64_t digitRunValue(const unsigned char* p, std::size_t n) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    word = (word << (8 * (8 - n))) & 0x0F0F0F0F0F0F0F0FULL;
    word = (word * 2561) >> 8;
    word = ((word & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    return ((word & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
}

// One record at p, or nullptr. Where the tokens start and stop is taken
// from `blank`, the mask of the blanks among the 64 bytes at p, rather than
// token by token, so that no step waits for the one before it. `record` is
// empty; `first` is set to where its first token begins.
const unsigned char* ordinaryRecord(const unsigned char* p, std::uint64_t blank, FareRecord& record,
                                    const unsigned char*& first, bool& cut) {
    std::uint64_t text = ~blank;
    std::uint64_t starts = text & ~(text << 1);
    std::uint64_t stops = blank & (text << 1);
    // Written out token by token, without arrays or loops, so that every
    // position stays in a register. A stop always has its start before
    // it, so five stops make five whole tokens; with fewer, the fifth is 64.
    std::size_t start0 = takeLowest(starts), stop0 = takeLowest(stops);
    std::size_t start1 = takeLowest(starts), stop1 = takeLowest(stops);
    std::size_t start2 = takeLowest(starts), stop2 = takeLowest(stops);
    std::size_t start3 = takeLowest(starts), stop3 = takeLowest(stops);
    std::size_t start4 = takeLowest(starts), stop4 = takeLowest(stops);
    if (stop4 >= 64) return nullptr;
    const unsigned char* amount = p + start3;
    std::size_t digits = stop3 - start3;
    if (digits > 8 || static_cast<std::size_t>(std::countr_zero(~digitMask(amount) | 0x10000u)) != digits)
        return nullptr;
    std::size_t length0 = stop0 - start0, length1 = stop1 - start1, length2 = stop2 - start2, length4 = stop4 - start4;
    // In field order: a field's store may run over the ones after it.
    storeField(record, 0, p + start0, std::min(length0, fareFields[0].kept));
    storeField(record, 1, p + start1, std::min(length1, fareFields[1].kept));
    storeField(record, 2, p + start2, std::min(length2, fareFields[2].kept));
    // The mode's seal (sealMode) from the bytes in hand, rather than from
    // the record just stored: a NUL among its kept bytes.
    unsigned nuls = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(load16(p + start1), _mm_setzero_si128())));
    if ((nuls & ((1u << std::min(length1, fareFields[1].kept)) - 1)) != 0) record.mode[5] = '\x01';
    record.amount = static_cast<std::int64_t>(digitRunValue(amount, digits));
    storeField(record, 4, p + start4, std::min(length4, fareFields[4].kept));
    cut |= (length0 > fareFields[0].whole) | (length1 > fareFields[1].whole) | (length2 > fareFields[2].whole) |
           (length4 > fareFields[4].whole);
    first = p + start0;
    return p + stop4;
}

}  // namespace

const unsigned char* readOrdinaryRecords(const unsigned char* p, const unsigned char* end, std::int64_t offset,
                                         std::vector<FareRecord>& records, std::vector<std::int64_t>& starts,
                                         bool& cut) {
    const unsigned char* begin = p;
    bool longer = false;
    while (end - p >= ordinaryLookahead) {
        std::uint64_t blank = blankMask64(p);
        // Built in the table itself rather than copied there.
        const unsigned char* first;
        const unsigned char* next = ordinaryRecord(p, blank, records.emplace_back(), first, longer);
        if (next == nullptr) {
            records.pop_back();
            break;
        }
        starts.push_back(offset + (first - begin));
        p = next;
    }
    cut |= longer;
    return p;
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

// The fast path's 64-byte kernel (fastpath.h), for processors with AVX-512
// (BW, VL, VBMI and VBMI2), BMI2 and POPCNT. A stretch of the block is
// mapped first: where each token starts and stops, in one list. A record is
// then ten entries of the list, read without waiting on the record before,
// and its four text fields are laid out with one byte permutation of its
// 64 bytes. Only these functions are built for those processors, and only
// wideKernelAvailable() lets them run; nothing here touches a std::vector,
// so no code shared with the rest of the program is ever built for them.
#include "exchange/fastpath.h"

#include <cstring>
#include <immintrin.h>

#define WIDE __attribute__((target("avx512f,avx512bw,avx512vl,avx512vbmi,avx512vbmi2,bmi,bmi2,popcnt")))

namespace {

static_assert(sizeof(FareRecord) == 40 && offsetof(FareRecord, mode) == 13 && offsetof(FareRecord, token3) == 19 &&
                  offsetof(FareRecord, amount) == 24 && offsetof(FareRecord, token5) == 32,
              "the lanes below lay out a record as it is");

// For each byte of a record: the token it comes from (3, the amount, and
// 5, past the record, take none).
constexpr unsigned char laneToken[64] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 2, 2, 2,
                                         2, 2, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5,
                                         5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5, 5};

constexpr std::uint64_t lanesOf(std::size_t field, std::size_t count) {
    return ((std::uint64_t{1} << count) - 1) << fieldOffset[field];
}
// The bytes a record keeps of its four text tokens at most; the rest of it
// (each text's NUL, the amount) is zero until the amount is stored.
constexpr std::uint64_t keptLanes =
    lanesOf(0, fareFields[0].kept) | lanesOf(1, fareFields[1].kept) | lanesOf(2, fareFields[2].kept) |
    lanesOf(4, fareFields[4].kept);
constexpr std::uint64_t modeLanes = lanesOf(1, fareFields[1].kept);
// The first lane of each text field, where its token's length is compared
// with what the field holds whole.
constexpr std::uint64_t firstLanes = lanesOf(0, 1) | lanesOf(1, 1) | lanesOf(2, 1) | lanesOf(4, 1);
constexpr std::uint64_t recordLanes = (std::uint64_t{1} << sizeof(FareRecord)) - 1;

// Per lane of a record: its place in its token; the byte of a record's ten
// list entries (two bytes each, start and stop by turns) that holds the
// low byte of its token's start, and of its stop; what its field holds
// whole.
struct Lanes {
    unsigned char place[64];
    unsigned char start[64];
    unsigned char stop[64];
    unsigned char whole[64];
};

constexpr Lanes buildLanes() {
    Lanes lanes{};
    for (std::size_t j = 0; j < 64; ++j) {
        std::size_t token = laneToken[j];
        bool text = token != 3 && token != 5;
        lanes.place[j] = static_cast<unsigned char>(text ? j - fieldOffset[token] : 0x7F);
        lanes.start[j] = static_cast<unsigned char>(text ? 4 * token : 0);
        lanes.stop[j] = static_cast<unsigned char>(text ? 4 * token + 2 : 0);
        lanes.whole[j] = static_cast<unsigned char>(text ? fareFields[token].whole : 0x7F);
    }
    return lanes;
}

alignas(64) constexpr Lanes lanes = buildLanes();

WIDE __m512i load64(const unsigned char* p) { return _mm512_loadu_si512(p); }

// Lane i of the result is lane index[i] of `from`. (The unmasked intrinsic
// starts from an undefined vector, which the compiler warns of.)
WIDE __m512i permute(__m512i index, __m512i from) { return _mm512_maskz_permutexvar_epi8(~__mmask64{0}, index, from); }

// Whether the first n bytes of `word`, n from 1 to 8, are decimal digits:
// each byte's high half is 3, and stays 3 with 6 added (no carry crosses
// into a byte that the first test has not already failed).
WIDE bool digitsOnly(std::uint64_t word, std::size_t n) {
    constexpr std::uint64_t highs = 0xF0F0F0F0F0F0F0F0ULL, threes = 0x3030303030303030ULL, sixes = 0x0606060606060606ULL;
    std::uint64_t bytes = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(8 * n)) & highs;
    return ((word & bytes) == (threes & bytes)) & (((word + sixes) & bytes) == (threes & bytes));
}

// A stretch of up to stretchWords words of 64 bytes, mapped.
constexpr std::size_t stretchWords = 32;
// At most every byte starts or stops a token; each word writes 64 entries
// whatever it holds, so the list has room for that past its last.
constexpr std::size_t listRoom = stretchWords * 64 + 64;

struct StretchMap {
    // Where each token starts and stops (the blank after it), in turns, as
    // offsets from the stretch's start; past the last, zeros.
    std::uint16_t edges[listRoom];
    std::size_t count;
    bool nul;  // a NUL byte is among the stretch's bytes
};

// Appends to `list` the offsets of the set bits of `bits`, bit i being the
// byte at + i, and returns how many; it writes up to 64 entries.
WIDE std::size_t appendOffsets(std::uint16_t* list, std::uint64_t bits, std::size_t at) {
    const __m512i low = _mm512_add_epi16(
        _mm512_set_epi16(31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8,
                         7, 6, 5, 4, 3, 2, 1, 0),
        _mm512_set1_epi16(static_cast<short>(at)));
    const __m512i high = _mm512_add_epi16(low, _mm512_set1_epi16(32));
    auto lowBits = static_cast<__mmask32>(bits), highBits = static_cast<__mmask32>(bits >> 32);
    auto lowCount = static_cast<std::size_t>(_mm_popcnt_u32(lowBits));
    auto highCount = static_cast<std::size_t>(_mm_popcnt_u32(highBits));
    _mm512_storeu_si512(list, _mm512_maskz_compress_epi16(lowBits, low));
    _mm512_storeu_si512(list + lowCount, _mm512_maskz_compress_epi16(highBits, high));
    return lowCount + highCount;
}

// Maps `words` words of 64 bytes at `from`, where no token is under way.
WIDE void mapStretch(const unsigned char* from, std::size_t words, StretchMap& map) {
    // Counted here rather than in the map, which every store could be
    // taken to change.
    std::size_t count = 0;
    std::uint64_t carry = 0;  // the last byte of the word before was text
    __m512i least = _mm512_set1_epi8(-1);
    for (std::size_t i = 0; i < words; ++i) {
        __m512i bytes = load64(from + 64 * i);
        least = _mm512_min_epu8(least, bytes);
        std::uint64_t blank = _mm512_cmpeq_epi8_mask(bytes, _mm512_set1_epi8(' ')) |
                              _mm512_cmple_epu8_mask(_mm512_sub_epi8(bytes, _mm512_set1_epi8('\t')),
                                                     _mm512_set1_epi8('\r' - '\t'));
        std::uint64_t text = ~blank;
        std::uint64_t before = text << 1 | carry;  // whether the byte before each was text
        carry = text >> 63;
        // A start is text after a blank, a stop a blank after text.
        count += appendOffsets(map.edges + count, text ^ before, 64 * i);
    }
    // A record reads a vector of 32 entries from its first on.
    _mm512_storeu_si512(map.edges + count, _mm512_setzero_si512());
    map.count = count;
    map.nul = _mm512_testn_epi8_mask(least, least) != 0;
}

}  // namespace

WIDE const unsigned char* ordinaryBatch64(const unsigned char* p, const unsigned char* end, OrdinaryBatch& batch) {
    StretchMap map;
    const __m512i place = _mm512_load_si512(lanes.place);
    const __m512i pickStart = _mm512_load_si512(lanes.start);
    const __m512i pickStop = _mm512_load_si512(lanes.stop);
    const __m512i whole = _mm512_load_si512(lanes.whole);
    std::uint64_t longer = 0;
    // Kept here rather than in the batch, which every store of a record
    // could be taken to change.
    std::size_t count = batch.count;
    const std::size_t room = batch.room;
    FareRecord* records = batch.records;
    std::int64_t* firsts = batch.firsts;
    bool stopped = false;
    // The first stretch of a call is short and each after it twice as long,
    // up to stretchWords: the reader calls again after every record of
    // another kind, and a file of nothing but those must not map 2 KiB for
    // each.
    std::size_t want = 2;
    while (count < room && end - p >= ordinaryLookahead) {
        // The offset of the stretch's start.
        const std::int64_t offset = batch.offset + (p - batch.begin);
        const unsigned char* from = p;
        std::size_t words = std::min(want, static_cast<std::size_t>(end - from) / 64);
        want = std::min(2 * want, stretchWords);
        mapStretch(from, words, map);
        // The record under way: where its 64 bytes begin, from `from`
        // (just past the record before), and its first entry in the list.
        std::size_t at = 0;
        std::size_t edge = 0;
        while (count < room && end - (from + at) >= ordinaryLookahead) {
            if (edge + 10 > map.count) {
                // Five tokens do not end within the record's 64 bytes, or
                // these run past the stretch and are mapped again.
                stopped = at + 64 <= 64 * words;
                break;
            }
            const std::uint16_t* bounds = map.edges + edge;
            std::size_t last = bounds[9];
            std::size_t amountAt = bounds[6], digits = bounds[7] - amountAt;
            if (last - at > 63 || digits > 8) {
                stopped = true;
                break;
            }
            // Inside the record's 64 bytes, so ordinaryLookahead covers it.
            std::uint64_t amount;
            std::memcpy(&amount, from + amountAt, sizeof amount);
            if (!digitsOnly(amount, digits)) {
                stopped = true;
                break;
            }
            // Each lane of the record takes the low bytes of its token's
            // start and stop: their differences, from the record's 64 bytes
            // and from each other, are below 64, so the low bytes give them.
            __m512i ten = _mm512_loadu_si512(bounds);
            __m512i starts = permute(pickStart, ten);
            __m512i lengths = _mm512_sub_epi8(permute(pickStop, ten), starts);
            __m512i offsets = _mm512_sub_epi8(starts, _mm512_set1_epi8(static_cast<char>(at)));
            std::uint64_t kept = _mm512_cmplt_epu8_mask(place, lengths) & keptLanes;
            __m512i laid = _mm512_maskz_permutexvar_epi8(kept, _mm512_add_epi8(offsets, place), load64(from + at));
            FareRecord& record = records[count];
            _mm512_mask_storeu_epi8(&record, recordLanes, laid);
            // The mode's seal (sealMode): a NUL among its kept bytes.
            if (map.nul && (_mm512_testn_epi8_mask(laid, laid) & kept & modeLanes) != 0) record.mode[5] = '\x01';
            record.amount = static_cast<std::int64_t>(digitRunValue(amount, digits));
            longer |= _mm512_mask_cmpgt_epu8_mask(firstLanes, lengths, whole);
            firsts[count++] = offset + bounds[0];
            at = last;
            edge += 10;
        }
        p = from + at;
        if (stopped) break;
    }
    batch.count = count;
    batch.stopped = stopped;
    if (longer != 0) batch.over |= ~(~std::size_t{0} >> 1);
    return p;
}

// The reader's fast path: nearly every record of a day's taps is five short
// tokens with an amount of a few plain digits, and these are read whole,
// many bytes at a time, rather than a byte and a field at a time. Its
// builds agree byte for byte: on x86 one with SSE2 (fastpath_sse2.cpp),
// which takes the 64-byte kernel of fastpath_avx512.cpp on a processor that
// has it, and a plain portable twin (fastpath_plain.cpp), which the build
// takes instead with FARE_PLAIN_READER or on a machine without SSE2.
#pragma once

#include "exchange/exchange.h"

#include <cstddef>
#include <cstdint>
#include <vector>

// The bytes the fast path may look at ahead of where it reads: it reads
// only while this many are left in the block.
inline constexpr std::ptrdiff_t ordinaryLookahead = 80;

// Reads at `p`, where no token is under way and the next record is the
// first field's, each record of the ordinary kind: five tokens that end
// within 64 bytes, white space after the last, with an amount of 1 to 8
// plain digits. Each is appended, whole, to `records`, and the offset of
// its first token, `offset` being p's, to `starts`. Stops before the first
// record of another kind, or where fewer than ordinaryLookahead bytes are
// left before `end`, and returns where: just past the last record's last
// token. `cut` is set when a token read is longer than its field holds
// whole.
const unsigned char* readOrdinaryRecords(const unsigned char* p, const unsigned char* end, std::int64_t offset,
                                         std::vector<FareRecord>& records, std::vector<std::int64_t>& starts,
                                         bool& cut);

// Whether any of the bytes is a control byte other than white space: a
// byte below 0x20 other than \t to \r, or 0x7F.
bool hasControlByte(const unsigned char* p, const unsigned char* end);

#ifdef FARE_X86_READER
// The value of the n digits that begin `word` (its first n bytes, x86
// being little-endian), n from 1 to 8, without a loop: the digits go to
// the word's top bytes, zeros before them, and are combined in pairs, then
// pairs of pairs, then halves. Both kernels read amounts with it.
inline std::uint64_t digitRunValue(std::uint64_t word, std::size_t n) {
    word = (word << (8 * (8 - n))) & 0x0F0F0F0F0F0F0F0FULL;
    word = (word * 2561) >> 8;
    word = ((word & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    return ((word & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
}

// The x86 build reads a batch of records at a time with one of two
// kernels, the choice made once per call of readOrdinaryRecords; both are
// here so that the tests can hold each to the other on any input.
struct OrdinaryBatch {
    const unsigned char* begin;  // where a reading began, at offset `offset`
    std::int64_t offset;
    FareRecord* records;  // room for `room` records, each written whole
    std::int64_t* firsts;  // the offset of each one's first token
    std::size_t room;
    std::size_t count;
    // Each text token's length taken from what its field holds whole, ORed
    // together: the top bit is set once any token was longer.
    std::size_t over;
    bool stopped;  // a record of another kind is next
};
// Each reads records at p into the batch, from its count on, while it has
// room and ordinaryLookahead bytes are left, and returns where it stopped.
using OrdinaryKernel = const unsigned char* (*)(const unsigned char* p, const unsigned char* end,
                                                OrdinaryBatch& batch);
const unsigned char* ordinaryBatch16(const unsigned char* p, const unsigned char* end, OrdinaryBatch& batch);
// Only where wideKernelAvailable(): it needs AVX-512 (BW, VL, VBMI and
// VBMI2), BMI2 and POPCNT.
const unsigned char* ordinaryBatch64(const unsigned char* p, const unsigned char* end, OrdinaryBatch& batch);
bool wideKernelAvailable();
// readOrdinaryRecords with the kernel given.
const unsigned char* readOrdinaryRecordsWith(OrdinaryKernel kernel, const unsigned char* p, const unsigned char* end,
                                             std::int64_t offset, std::vector<FareRecord>& records,
                                             std::vector<std::int64_t>& starts, bool& cut);
#endif

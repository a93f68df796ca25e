// The reader's fast path: nearly every record of a day's taps is five short
// tokens with an amount of a few plain digits, and these are read whole,
// many bytes at a time, rather than a byte and a field at a time. Two
// builds of it agree byte for byte: one with SSE2 (fastpath_sse2.cpp), and
// its plain portable twin (fastpath_plain.cpp), which the build takes
// instead with FARE_PLAIN_READER or on a machine without SSE2.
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
// plain digits. Each is appended, whole, to `records` (which has room for
// it reserved or not), and the offset of its first token, `offset` being
// p's, to `starts`. Stops before the first record of another kind, or
// where fewer than ordinaryLookahead bytes are left before `end`, and
// returns where: just past the last record's last token. `cut` is set when
// a token read is longer than its field holds whole.
const unsigned char* readOrdinaryRecords(const unsigned char* p, const unsigned char* end, std::int64_t offset,
                                         std::vector<FareRecord>& records, std::vector<std::int64_t>& starts,
                                         bool& cut);

// Whether any of the bytes is a control byte other than white space: a
// byte below 0x20 other than \t to \r, or 0x7F.
bool hasControlByte(const unsigned char* p, const unsigned char* end);

// The exchange files' tokens and numbers: C-locale white space, decimal
// numbers that saturate at the 64-bit bounds instead of wrapping, the
// trigger file's number and the time file's date, each fed in blocks of any
// size, and the seal that keeps a mode with a NUL from naming a carrier.
#pragma once

#include "exchange/exchange.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

// The C locale's white space: blank, \t, \n, \v, \f, \r.
constexpr bool isWhiteSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// A signed decimal number whose value saturates at the 64-bit bounds
// instead of wrapping.
struct NumberScan {
    std::uint64_t magnitude;
    bool negative;
};
void addDigit(NumberScan& number, unsigned char digit);
std::int64_t numberValue(const NumberScan& number);
// a + b, held at the 64-bit bounds rather than wrapped.
inline std::int64_t addSaturating(std::int64_t a, std::int64_t b) {
    std::int64_t sum;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// The total of many amounts, kept exact in 128 bits as a high and a low
// word, and held at the 64-bit bounds only when it is read: so it depends
// neither on the amounts' order nor on how they are batched, and amounts
// that cancel out are not lost to a bound met on the way.
struct ExactTotal {
    std::int64_t high;
    std::uint64_t low;
};
inline void addToTotal(ExactTotal& total, std::int64_t amount) {
    std::uint64_t low = total.low + static_cast<std::uint64_t>(amount);
    // The amount's sign extended into the high word, and the low word's carry.
    total.high += (amount < 0 ? -1 : 0) + (low < total.low ? 1 : 0);
    total.low = low;
}
inline std::int64_t heldTotal(const ExactTotal& total) {
    constexpr std::uint64_t top = std::uint64_t{1} << 63;
    if ((total.high == 0 && total.low < top) || (total.high == -1 && total.low >= top))
        return static_cast<std::int64_t>(total.low);
    return total.high < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

// Gives `record.mode`, filled from a token of `length` bytes and zero past
// them, a sixth byte that no carrier name has when a NUL is among its kept
// bytes: a carrier is named only by its whole token, so "BUS" followed by
// NULs cannot pass for "BUS" zero-padded. Records read step by step go
// through here, so it counts the zero bytes of the six with word operations,
// which need no call and no loop: beyond the kept bytes all are zero, so a
// NUL is among the kept ones exactly when there are more zeros than that.
// The six bytes are loaded as a 4-byte and a 2-byte word and joined in a
// register: a count does not depend on the bytes' order, and a word built
// in memory from two narrower stores would stall the load that reads it.
inline void sealMode(FareRecord& record, std::size_t length) {
    static_assert(sizeof record.mode == 6, "the mode is six bytes, two short of a word");
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    std::uint32_t head;
    std::uint16_t tail;
    std::memcpy(&head, record.mode, sizeof head);
    std::memcpy(&tail, record.mode + sizeof head, sizeof tail);
    std::uint64_t word = head | std::uint64_t{tail} << 32;
    // 0x80 in each zero byte, exactly (no carry crosses a byte).
    std::uint64_t zero = ~(((word & low7) + low7) | word | low7);
    // The count of zero bytes in the word; two of them are its padding.
    std::uint64_t zeros = (((zero >> 7) * 0x0101010101010101ULL) >> 56) - 2;
    std::size_t kept = std::min(length, sizeof record.mode);
    if (zeros + kept > sizeof record.mode) record.mode[5] = '\x01';
}

// The trigger file's number: white space of any length, one optional sign,
// then digits up to the first byte that is not one. Fed in blocks; once
// `ended` is set, the rest of the file does not matter.
struct TriggerScan {
    NumberScan number;
    bool sign;
    bool digits;
    bool ended;
};
void scanTrigger(TriggerScan& scan, const char* data, std::size_t size);
// False when the file did not begin with a number: the request is unchanged.
bool triggerValue(const TriggerScan& scan, std::int64_t& value);

// The time file's first token, its first 8 bytes kept.
struct DateScan {
    char token[8];
    std::size_t length;
    bool ended;
};
void scanDate(DateScan& scan, const char* data, std::size_t size);

/*
 * Reads the trigger file's number and the time file's date in blocks that may split anywhere, so
 * each scan's state carries over between calls, and once `ended` is set later blocks are ignored.
 * Magnitudes saturate at 2^63, the size of the negative bound.
 */
#include "exchange/tokens.h"

#include <limits>

namespace {

constexpr std::uint64_t magnitudeLimit = std::uint64_t{1} << 63;

}  // namespace

void addDigit(NumberScan& number, unsigned char digit) {
    unsigned d = digit - '0';
    // Below this a digit cannot reach 2^63. Near it, 922337203685477580 then 8 makes exactly 2^63,
    // then 9 holds at 2^63.
    if (number.magnitude < magnitudeLimit / 10 - 1)
        number.magnitude = number.magnitude * 10 + d;
    else if (number.magnitude > (magnitudeLimit - d) / 10)
        number.magnitude = magnitudeLimit;
    else
        number.magnitude = number.magnitude * 10 + d;
}

std::int64_t numberValue(const NumberScan& number) {
    if (number.negative) {
        // 2^63 is exactly the minimum's magnitude, so an exact or saturated negative lands here.
        if (number.magnitude >= magnitudeLimit) return std::numeric_limits<std::int64_t>::min();
        return -static_cast<std::int64_t>(number.magnitude);
    }
    if (number.magnitude >= magnitudeLimit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(number.magnitude);
}

void scanTrigger(TriggerScan& scan, const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size && !scan.ended; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        if (isDigit(c)) {
            addDigit(scan.number, c);
            scan.digits = true;
        } else if (!scan.sign && !scan.digits && isWhiteSpace(c)) {
            // still in the leading white space
        } else if (!scan.sign && !scan.digits && (c == '+' || c == '-')) {
            scan.sign = true;
            scan.number.negative = c == '-';
        } else {
            scan.ended = true;
        }
    }
}

bool triggerValue(const TriggerScan& scan, std::int64_t& value) {
    if (!scan.digits) return false;
    value = numberValue(scan.number);
    return true;
}

void scanDate(DateScan& scan, const char* data, std::size_t size) {
    for (std::size_t i = 0; i < size && !scan.ended; ++i) {
        auto c = static_cast<unsigned char>(data[i]);
        // Blanks before the token are skipped. The first blank after it, or an eighth kept byte,
        // ends the scan, with no NUL added.
        if (isWhiteSpace(c)) {
            scan.ended = scan.length > 0;
            continue;
        }
        scan.token[scan.length++] = static_cast<char>(c);
        scan.ended = scan.length == sizeof scan.token;
    }
}

/*
 * Builds the settlement log's lines as strings, appended left to right with tab separators. Free
 * text goes through addEscaped so no byte in it can end or split the line. Counts print "-" when
 * negative, while sums and the undivided part print as signed numbers. logTime supplies the time
 * field, and undividedPart computes the one derived column from the sums.
 */
#include "text/log.h"

#include <limits>

namespace {

constexpr char logUnknown[] = "-";

// Bytes below 0x20, 0x7f and backslash become "\x" and two lowercase hex digits, so a tab becomes
// "\x09"; every other byte, including those above 0x7f, is copied raw.
void addEscaped(std::string& out, std::string_view bytes) {
    constexpr char digits[] = "0123456789abcdef";
    for (char c : bytes) {
        auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f && byte != '\\') {
            out += c;
            continue;
        }
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
}

// Any negative value, not only -1, prints as the unknown marker "-".
void addField(std::string& out, std::int64_t value) {
    out += '\t';
    out += value < 0 ? logUnknown : std::to_string(value);
}

void addNumber(std::string& out, std::int64_t value) {
    out += '\t';
    out += std::to_string(value);
}

}  // namespace

// Example: total INT64_MAX less busShare -1 is one past the maximum in 128 bits and is held at
// INT64_MAX.
std::int64_t undividedPart(const Sums& sums) {
    // Exact in 128 bits, then held: a total already held at a bound less
    // shares of either sign must not wrap, nor be held twice on the way.
    __extension__ typedef __int128 Wide;
    // Wide{sums.total} makes both subtractions 128-bit, so no intermediate result can wrap.
    Wide exact = Wide{sums.total} - sums.busShare - sums.metroShare;
    constexpr std::int64_t high = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t low = std::numeric_limits<std::int64_t>::min();
    if (exact > high) return high;
    if (exact < low) return low;
    return static_cast<std::int64_t>(exact);
}

std::string logTime(std::time_t when) {
    std::tm local{};
    char text[64] = "-";
    // If localtime_r fails, the text stays "-", the same marker as an unknown field.
    if (::localtime_r(&when, &local) != nullptr) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S%z", &local);
    return text;
}

std::string logLine(std::string_view time, const LogEntry& entry, std::string_view dir) {
    std::string out(time);
    out += '\t';
    out += entry.event;
    out += '\t';
    addEscaped(out, entry.date);
    addField(out, entry.records);
    addField(out, entry.bytes);
    // The sums and the undivided part use addNumber, because negative values are real amounts
    // here, not "unknown".
    addNumber(out, entry.sums.total);
    addNumber(out, entry.sums.busShare);
    addNumber(out, entry.sums.metroShare);
    addNumber(out, undividedPart(entry.sums));
    addField(out, entry.undividedRecords);
    addField(out, entry.ms);
    out += '\t';
    addEscaped(out, dir);
    out += '\n';
    return out;
}

std::string logHoldLine(std::string_view time, const char* event, std::string_view failure, std::string_view dir) {
    std::string out(time);
    out += '\t';
    out += event;
    out += '\t';
    addEscaped(out, failure);
    out += '\t';
    addEscaped(out, dir);
    out += '\n';
    return out;
}

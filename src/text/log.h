// The lines of the settlement log, Settlement.log, byte for byte: what the
// log says, from one place, as the console's texts are. Plain ASCII and
// tab-separated, like the ledgers, so that cut and awk read it:
//
//   TIME TAB EVENT TAB DATE TAB RECORDS TAB BYTES TAB TOTAL TAB BUS TAB METRO
//        TAB UNDIVIDED TAB UNDIVIDED_RECORDS TAB MS TAB DIR LF
//   TIME TAB EVENT TAB FAILURE TAB DIR LF          (a hold, and its end)
//
// A field that is not known is "-". Control bytes and backslashes in the
// date, the failure and the directory are written \xHH, so a line is
// always one line.
#pragma once

#include "apportion/apportion.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

inline constexpr char logSettledEvent[] = "settled";
inline constexpr char logRecoveredEvent[] = "recovered";
inline constexpr char logTakenOverEvent[] = "taken over";
inline constexpr char logHeldEvent[] = "held";
inline constexpr char logHoldClearedEvent[] = "hold cleared";

// One settlement as the log tells it.
struct LogEntry {
    const char* event;
    std::string_view date;
    std::int64_t records;           // -1: not known (a journal does not say)
    std::int64_t bytes;             // of Accumulated.txt, from its start
    Sums sums;
    std::int64_t undividedRecords;  // -1: not known
    std::int64_t ms;                // how long it took
};

// The part of the total that neither share holds, total - bus - metro,
// held at the 64-bit bounds as the total is, never wrapped.
std::int64_t undividedPart(const Sums& sums);

// `when` in local time, ISO 8601 with the zone: 2026-12-13T07:31:02+0900.
std::string logTime(std::time_t when);

std::string logLine(std::string_view time, const LogEntry& entry, std::string_view dir);
std::string logHoldLine(std::string_view time, const char* event, std::string_view failure, std::string_view dir);

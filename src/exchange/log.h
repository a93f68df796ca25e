// The settlement log: Settlement.log in the exchange directory, one line
// appended for each settlement, each hold when it begins and when it
// clears, and each settlement finished from a journal at the start of a
// cycle (text/log.h has the lines). It is no part of the settlement's
// transaction: written after the hand-back, never synced, so a crash may
// lose a line of it but never a ledger line; and a log that cannot be
// written is said once on standard error, among the cycle's failures, and
// changes nothing else.
#pragma once

#include "apportion/apportion.h"
#include "exchange/accumulated.h"
#include "exchange/io.h"

#include <cstdint>
#include <string>

// A monotonic clock in milliseconds, for how long a settlement took.
std::int64_t monotonicMs();

// Appends `line` in one write(2) on an O_APPEND descriptor, opened as
// every file this program writes is.
void appendLog(Exchange& exchange, const std::string& line);

// A settlement this cycle made and handed back.
void logSettled(Exchange& exchange, const char (&date)[9], const Sums& sums, const AccumulatedSnapshot& snapshot);

// settlePending, logged: a journal it finishes is logged as recovered when
// this process wrote it (its settlement was held by a failure), as taken
// over when another did (one killed, cut off by a power cut, or gone).
bool finishPending(Exchange& exchange);

// At the turn of a cycle, before its failures are said: each failure of a
// cycle that held a settlement is logged as held once, and once more as
// cleared when the failure is over; the log's own failure is kept among
// the failures until a line is written again, so that it is said once.
void logHolds(Exchange& exchange);

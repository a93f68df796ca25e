// The steps of one cycle, called by main and, as they are, by the tests
// and the benchmark: the input step, and the settlement sequence.
#pragma once

#include "apportion/apportion.h"
#include "exchange/accumulated.h"

#include <cstdint>

// The cycle's input step: the request, the date, then, only when they are
// to be settled, the records (readAndDivide); an idle cycle reads none.
void ReceivingSet(Exchange& exchange, std::int64_t& trigger, char (&date)[9], AccumulatedSnapshot& snapshot,
                  Sums& sums);

// The records, a block at a time, each block divided as it comes, so that
// memory stays at one block whatever the size of the file.
void readAndDivide(AccumulatedSnapshot& snapshot, Sums& sums);

// The settlement sequence, once the records are read: refused when they
// could not be read whole; otherwise made ready (the flag files writable,
// every file it writes open, the journal written), reported, and recorded; or, when a file cannot be
// made ready, the screen that names it instead of the report.
void settle(Exchange& exchange, const char (&date)[9], const Sums& sums, const AccumulatedSnapshot& snapshot);

// The request files: the trigger flag and the date, read once a cycle, and
// the flag files that hand a settled request back.
#pragma once

#include "exchange/io.h"

#include <cstdint>

// The number at the start of AccountTrigger.txt; a file that cannot be
// read, or begins with no number, leaves `trigger` as it was.
void getTrigger(Exchange& exchange, std::int64_t& trigger);
// The first 8 bytes of the first token of Time.txt; empty when there is
// none.
void getDate(Exchange& exchange, char (&date)[9]);

// The first flag file (AccountTrigger.txt, AccountSuccess.txt) that the
// hand-back could not write, or nullptr: looked at before anything is
// reported, so that a settlement is never recorded with an answer that
// cannot be given. One that is missing is created by the hand-back.
const char* unwritableFlag(Exchange& exchange);

// The three ledgers: each settlement's line, fitted to the ledger as it is
// when the line is written, and found again, wherever the ledger went,
// after whatever cut the settlement short.
#pragma once

#include "apportion/apportion.h"
#include "exchange/journal.h"

#include <cstdint>
#include <string>

// The three lines of a settlement, before any ledger is looked at.
void makeLedgerLines(const char (&date)[9], const Sums& sums, Journal& journal);

// Opens each ledger by its name (created when missing), notes which file
// it is and its size, fits the line to its last byte and reserves the
// line's room, in the exchange directory. Returns the name of the
// first that cannot be, or nullptr. Nothing stays open.
const char* fitLedgers(Exchange& exchange, Journal& journal);
// The same for ledger `i` alone, its room reserved only when `reserve`.
bool refitLedger(Exchange& exchange, int i, JournalLedger& ledger, bool reserve);

// The name under which ledger `i`'s journalled file is now in `dir`: its
// own, or another (archived by a rename); "" when it is in neither.
std::string findLedger(int dir, int i, const JournalLedger& ledger);

// What the file `name` in `dir`, found by findLedger, holds of the line.
enum class LedgerState : unsigned char {
    Absent,   // the journalled file, at its journalled size
    Present,  // the journalled file, with the line at the journalled size
    Torn,     // a power cut kept part of the line, or its size without its bytes
    Missing,  // the journalled file is nowhere in the directory
    Changed,  // the journalled file, grown or cut by something else
    Failed,   // it could not be looked at, or was renamed again meanwhile
};
LedgerState ledgerState(int dir, const std::string& name, const JournalLedger& ledger);

// Makes every ledger hold its line exactly once (a ledger journalled with
// no line is one whose line is known to be recorded already), from any point a kill, a
// power cut or a failure can leave: a line already there is left alone, a
// torn one completed, a missing one appended to the file the ledger's name
// means now. False, with the reason on the screen, when a ledger is in a
// state that does not say whether its line is there: nothing is written
// then, and the settlement holds.
bool recordLedgers(Exchange& exchange, Journal& journal);

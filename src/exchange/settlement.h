// The settlement transaction: made ready before the report, recorded after
// it, and finished by whichever settler next serves the exchange directory
// when a kill, a power cut or a failure cuts it short.
#pragma once

#include "apportion/apportion.h"
#include "exchange/exchange.h"
#include "exchange/identity.h"
#include "exchange/journal.h"

#include <cstdint>

// A settlement between its report and its record: its journal, on disk.
struct Settlement {
    Journal journal;
};

// Makes a settlement ready in the exchange directory before anything is
// shown: each ledger opened and its room reserved, Accumulated.txt
// openable, the journal written. Returns the name of the first file that
// could not be, with nothing a peer sees
// changed, or nullptr when the settlement may be reported and recorded.
const char* prepareSettlement(Exchange& exchange, const char (&date)[9], const Sums& sums, const SettledBytes& settled,
                              const FileIdentity& records, Settlement& settlement);

// Records the prepared settlement exactly once, into the ledgers their
// names mean after the report's pause, and hands the request back. False
// while it is held, as settlePending.
bool recordSettlement(Exchange& exchange, Settlement& settlement);

// Finishes a settlement that a journal says is under way, this exchange
// directory's or one an earlier version left in the working directory.
// Run at the top of every cycle; false while one is still pending (the
// reason on the screen), when no new one may start.
bool settlePending(Exchange& exchange);

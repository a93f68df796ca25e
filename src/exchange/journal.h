// The settlement journal: what a settlement is in the middle of, kept in
// the exchange directory itself as ".fare-settle.journal", so that whichever
// settler next serves the directory, from any working directory, finishes
// it before reading anything. Settlements only ever go forward: once the
// journal is on disk the settlement is finished, never undone.
//
// It names everything it may touch by identities that survive a reboot:
// the exchange directory it belongs to, each ledger with its size before
// the line and the exact line, Accumulated.txt as it was read and how many
// of its bytes were settled, and the trigger and success files. A journal of
// another exchange directory (one copied along with its files) or of
// another version touches nothing.
//
// Two phases, each replacing the last atomically (written aside, fsynced,
// renamed over the journal, the directory fsynced):
//   recording  written before the report. Each ledger is then found
//              without its line (same file, same size), with it (its bytes
//              at the journalled offset, under its name or under another
//              one in the exchange directory) or torn by a power cut (a
//              tail of the line's bytes or NULs), and is made to hold it
//              once; a ledger in any other state holds the settlement.
//              Then the settled bytes are punched out by offset, which is
//              harmless to repeat while nothing has moved.
//   removed    the settled bytes are holes or NULs on disk; what is left
//              is giving the space back (a cut or a collapse, decided from
//              what the file holds now), noting whether the last settled
//              token was left open, and the hand-back.
// It is removed once the hand-back is on disk.
#pragma once

#include "exchange/exchange.h"
#include "exchange/identity.h"
#include "exchange/io.h"

#include <cstddef>
#include <cstdint>

inline constexpr char journalName[] = ".fare-settle.journal";
inline constexpr char journalNewName[] = ".fare-settle.journal.new";
// Where an earlier version kept it: the working directory. Still honoured.
inline constexpr char oldJournalName[] = "fare-settle.journal";

enum class JournalPhase : unsigned char { Recording, Removed };

// One ledger as the settlement found it, and the line it appends: the
// fields, after a line feed when the ledger did not end with one.
inline constexpr std::size_t ledgerLineRoom = 96;
struct JournalLedger {
    FileIdentity file;
    std::int64_t size;
    std::size_t lineLength;
    char line[ledgerLineRoom];
};

// Account.txt, BusAccount.txt and MetroAccount.txt, in that order.
inline constexpr const char* ledgerNames[3] = {accountName, busAccountName, metroAccountName};

struct Journal {
    JournalPhase phase;
    FileIdentity exchange;
    JournalLedger ledgers[3];
    FileIdentity records;  // Accumulated.txt as it was read
    SettledBytes settled;
    // From `removed` on: the file's size when a collapse was begun, or -1.
    std::int64_t collapseFrom;
    // The trigger file that held the request and the success file as the
    // settlement found them; all zero for one that was missing. A journal
    // of an earlier version knows neither and hands back regardless.
    FileIdentity trigger;
    FileIdentity success;
    bool anyTrigger;
};

bool writeJournal(Exchange& exchange, const Journal& journal);
// Removes the journal `name` in `dir` (the exchange directory's, or the
// working directory for an earlier version's), the one it was read from.
bool removeJournal(Exchange& exchange, int dir, const char* name);

enum class JournalFound : unsigned char {
    None,     // no journal
    Ours,     // read whole
    Unknown,  // there, but torn, of another version, or not a journal
};
JournalFound readJournal(int dir, const char* name, Journal& journal);

// The exchange directory, two levels above the working directory, and every
// file this program shares in it with the peer processes.
//
// Who writes what:
//   Time.txt            peers write the date; we only read its first token.
//   AccountTrigger.txt  peers write 1 to ask for a settlement; we hand it
//                       back as "0", replaced whole by a rename from
//                       .AccountTrigger.txt.new, and only while it is still
//                       the file that asked.
//   Accumulated.txt     peers append fare records, five tokens each, each
//                       record in one write(2) on an O_APPEND descriptor.
//                       We take no lock on it: we settle only whole records
//                       and later make exactly their bytes dead, by offset.
//   Account.txt, BusAccount.txt, MetroAccount.txt
//                       only we write: one line per settlement, appended.
//   AccountSuccess.txt  we write "1", replaced whole by a rename from
//                       .AccountSuccess.txt.new; peers set it back.
//   .fare-settle.journal, .fare-settle.continues (and their .new asides)
//                       ours alone, in the exchange directory itself.
//   Settlement.log      only we write: one line appended per settlement,
//                       hold, recovery and takeover, outside the
//                       settlement's transaction.
//
// A settlement goes, in this order:
//   0. the exchange directory is held (flock on the directory itself), so
//      that no second settlement program, from any working directory,
//      reads or writes anything here; every file below is opened relative
//      to that one descriptor;
//   1. before the report: each ledger opened (created when missing) and
//      the room for its line reserved (the size stays), Accumulated.txt
//      opened, and the journal written, "recording": the exchange
//      directory, each ledger's identity, size and exact line, the records
//      file's identity and how many of its bytes are settled, the trigger
//      file's identity. Any failure: no report, nothing a peer sees
//      changes, the request stays. Then the report and its pause;
//   2. the ledgers opened again by name: one replaced during the pause
//      (archived, rotated, saved by an editor) is written into the journal
//      before any line is;
//   3. each ledger made to hold its line once: a line already there is
//      left, a torn one completed, a missing one appended in one write(2);
//      each fsynced, then the directory. A ledger that is gone from the
//      directory, or grown or cut by another program, holds the settlement;
//   4. the settled bytes of Accumulated.txt punched out by offset (a hole,
//      or NULs), fsync, journal "removed". A records file replaced since
//      the read holds the settlement; one cut shorter, or whose last
//      settled bytes no longer read as they did, is left alone;
//   5. the space given back: a cut to zero under a write lease when the
//      file holds only dead bytes, else a collapse of the whole dead blocks;
//   6. .fare-settle.continues written or removed: whether the last settled
//      token was open, tied to the records file's identity;
//   7. the hand-back: trigger "0" (only if still the file that asked), then
//      success "1";
//   8. the journal removed, the directory fsynced.
// Steps 2 to 8 are one routine that the live cycle and every restart share;
// from step 1 on a settlement only goes forward, never undone.
//
// Only regular files are read or written, and no open blocks: a FIFO,
// device, socket or directory in a file's place cannot be opened. No
// symbolic link is followed to a file, and no file with a second hard link
// is written: as root either would reach a file outside the directory.
//
// What is atomic: each ledger line (one O_APPEND write); a peer's record
// (one O_APPEND write); each journal, note and flag file (written aside,
// fsynced, renamed over, the directory fsynced); a cut to zero. A collapse
// is atomic towards appenders but not towards a power cut, so it only ever
// runs over a hole: whatever part of it a cut leaves undone reads, hole
// skipped, as the same records in order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sys/types.h>
#include <vector>

// The exchange directory, two levels above the working directory, held
// open by the settler; every file in it is opened by name relative to
// that one descriptor.
inline constexpr char exchangeDirPath[] = "../../";
inline constexpr char timeName[] = "Time.txt";
inline constexpr char triggerName[] = "AccountTrigger.txt";
inline constexpr char accumulatedName[] = "Accumulated.txt";
inline constexpr char accountName[] = "Account.txt";
inline constexpr char busAccountName[] = "BusAccount.txt";
inline constexpr char metroAccountName[] = "MetroAccount.txt";
inline constexpr char successName[] = "AccountSuccess.txt";
// Ours, appended one line per settlement event; read by people, never by
// a settlement (see exchange/log.h). Not named after a ledger: a ledger's
// name and a dot is an archive of that ledger.
inline constexpr char logName[] = "Settlement.log";

// One fare record: five whitespace-separated tokens of Accumulated.txt. Text
// fields longer than their room are cut; the rest of the token is skipped.
// `mode` keeps the first six bytes of its token, zero-padded, so that only a
// token that is exactly "BUS" or "METRO" compares equal to one: a longer
// token like "METROX" keeps its sixth byte, and a token with a NUL byte
// among its first six gets a sixth byte of 1. Its text, as far as anyone prints it, is
// the first five bytes.
//
// The fields in the order they are read, each by the name it goes by, the
// longest token it holds whole and the bytes of a token it keeps; the
// amount is a number, not a text.
struct FareField {
    const char* name;
    std::size_t whole;
    std::size_t kept;
};
inline constexpr FareField fareFields[5] = {
    {"token1", 12, 12}, {"mode", 5, 6}, {"token3", 4, 4}, {"amount", SIZE_MAX, 0}, {"token5", 7, 7}};
inline constexpr std::size_t amountField = 3;
// The two carriers a mode can name.
inline constexpr char busCarrier[] = "BUS";
inline constexpr char metroCarrier[] = "METRO";

struct FareRecord {
    char token1[fareFields[0].kept + 1];
    char mode[fareFields[1].kept];
    char token3[fareFields[2].kept + 1];
    std::int64_t amount;
    char token5[fareFields[4].kept + 1];
};

// Where the bytes of each field of fareFields go in a record.
inline constexpr std::size_t fieldOffset[5] = {offsetof(FareRecord, token1), offsetof(FareRecord, mode),
                                               offsetof(FareRecord, token3), offsetof(FareRecord, amount),
                                               offsetof(FareRecord, token5)};
// A text field's bytes; not for the amount, which is no text.
inline char* fieldText(FareRecord& record, int field) {
    return reinterpret_cast<char*>(&record) + fieldOffset[field];
}

// The bytes of Accumulated.txt that one settlement settled: from the
// file's start (holes included) to the first token of the first record it
// did not count, or to the end of what it read when none began. A half
// record, records past the count and a token still being written are left
// behind them, in order, for the next settlement.
struct SettledBytes {
    std::int64_t bytes;  // just past the settled records and the white space after them
    bool openToken;      // their last token reached the end of what was read
    // The last settled bytes, read again before they are removed: where
    // any is neither itself nor NUL (what a punch cut short by a power cut
    // leaves), the file was cut and written again in place meanwhile (a
    // copy-and-truncate rotation), and is left alone. None: not known (an
    // earlier journal).
    std::size_t tailLength;
    char tail[32];
};

// Reading the accumulated fare file, Accumulated.txt: in large blocks, once
// per settlement and never in an idle cycle. The count and the records
// come from that one read (exchange/records.h), so a settlement settles
// exactly the records it counted, whatever peers append meanwhile. No lock
// is taken: a record a peer is still writing at the end is never counted,
// since only whole records are, and it stays behind the settled bytes.
#pragma once

#include "exchange/exchange.h"
#include "exchange/identity.h"
#include "exchange/io.h"
#include "exchange/records.h"
#include "exchange/tokens.h"

#include <cstdint>
#include <vector>

// Accumulated.txt as one cycle sees it: opened once at the start of the
// cycle and read, only when settling, through that same descriptor, in
// blocks; where the counted records end is remembered so that exactly they
// are removed.
struct AccumulatedSnapshot {
    int fd;  // -1 once closed, or when the file could not be opened
    bool opened;
    bool failed;  // a read, or the file's identity, failed: nothing may be settled
    int error;    // why, as errno said
    FileIdentity file;  // of the file opened
    // Set by the caller before the first read: the file's first token, past
    // its leading NULs, goes on a token already settled whole, and is no
    // token (see startReading).
    bool continued;
    SettledBytes settled;  // known once finished
    RecordReading reading;
    // The table: at its front, the records the last read handed out; it
    // holds about one block's records whatever the file's size.
    std::vector<FareRecord> records;
    std::int64_t recordCount;  // whole records in what was read, known once finished
    ExactTotal amounts;        // of the records handed out so far
    // For the settlement log: the counted records the fare table left
    // undivided, and when the settlement began reading (monotonic ms).
    std::int64_t undividedCount;
    std::int64_t startedMs;
};

// The cycle's first look at the file: it is opened, so that a missing one
// is reported at once. The count itself comes with the one read, in
// `snapshot.recordCount`, so that it is the count of exactly what is read.
void dataCount(Exchange& exchange, AccumulatedSnapshot& snapshot);

// Reads the next block: the first `recordCount` records of
// `snapshot.records` are then whole and counted, and `total` is the sum of
// every counted record's amount so far, whatever its carrier, held at the
// 64-bit bounds. They are dropped by the next call. False once the file is read to its
// end; `snapshot.settled` then says where the counted records end.
bool AccumulatedRead(AccumulatedSnapshot& snapshot, std::int64_t& total, std::int64_t& recordCount);

// An idle cycle reads no record: the file is closed, and one that could not
// be opened reported as a read would report it.
void skipAccumulated(AccumulatedSnapshot& snapshot);

// Reading the fare records of Accumulated.txt as a formatted reader would,
// field by field: three texts, an integer, a text. An integer read that
// finds no number takes nothing, so the token goes to the following text
// field and the records after it are read one token out of step; a number
// with letters behind it leaves the letters to the next field. Only the
// first tokens / 5 records count, known for sure only at the end.
//
// One reading drives everything: startReading, then readRecords until it
// returns false. Each call hands out the next records known to be counted
// (tokens only ever add up, so they stay counted whatever follows), so the
// table stays about one block long whatever the file's size. Records that
// take fewer tokens than five complete faster than the count grows, and the
// ones past tokens / 5 must wait for the end to know whether they count.
// Rather than let them pile up, a first pass that finds more than
// surplusRoom of them waiting stops keeping any; once the end gives the
// count, a second pass over the same bytes hands out the rest. Ordinary
// files never come near it and are read once.
#pragma once

#include "exchange/exchange.h"
#include "exchange/io.h"
#include "exchange/tokens.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <sys/types.h>
#include <vector>

inline constexpr std::size_t surplusRoom = std::size_t{1} << 14;

// Dead, DeadNul and Continuation come before the file's first token: the
// bytes a removal blanked (NULs, whatever a copy of the file made of its
// holes) are white space there, and so is the rest of a token that was
// settled whole before a peer appended to it without a blank.
enum class RecordStep : unsigned char { Space, Text, Sign, Digits, Dead, DeadNul, Continuation };

// The record state machine over one pass: records are appended to the
// table as they complete, and taken from its front as they are handed out.
struct RecordScan {
    std::vector<FareRecord>* records;
    // Where each record in the table began: the offset of its first token.
    std::vector<std::int64_t> starts;
    std::int64_t offset;       // of the next byte scanned
    std::int64_t recordStart;  // of the record under way
    bool continued;            // the input begins with the rest of a settled token
    FareRecord current;
    NumberScan number;
    std::int64_t tokens;
    std::int64_t dropped;  // records taken from the front of the table
    std::int64_t known;    // the count, in a second pass; -1 in a first
    std::int64_t handFrom; // the first record that a first pass did not hand out
    bool overflowed;       // a first pass that stopped keeping records
    bool irregular;        // see RecordReading
    std::size_t length;    // bytes of the current text token so far
    int field;             // 0 to 4, in FareRecord order
    RecordStep step;
    char sign;
};

// Where a reading gets its bytes: up to `room` of them into `into`, from
// `cursor` on, moving it past them (and past any hole); 0 at the end, -1
// on an error, errno saying why. A second pass begins again from an empty
// cursor.
using ReadBytes = std::function<ssize_t(DataCursor& cursor, char* into, std::size_t room)>;

// A block, its records and their starts stay within a core's own cache.
inline constexpr std::size_t readBlock = std::size_t{1} << 18;

struct RecordReading {
    ReadBytes read;
    RecordScan scan;
    std::vector<char> buffer;
    DataCursor cursor;
    bool secondPass;
    bool finished;          // read to the end: the figures below are known
    std::size_t handed;     // records at the table's front handed out by the last call
    bool failed;            // a read failed, or a second pass found fewer bytes
    int error;              // why, as errno said
    std::int64_t count;     // the counted records, tokens / 5
    std::int64_t tokens;
    std::int64_t bytes;     // read by the first pass, holes counted
    SettledBytes settled;   // where the counted records end; none after a failure
    // A token longer than its field holds whole, or an amount other than
    // plain unsigned digits: what would garble the records, or may.
    bool irregular;
};

// Begins a reading into `table`, in blocks of `block` bytes. `continued`:
// the first bytes after the leading NULs, up to white space, go on a token
// that an earlier settlement took whole, and are skipped.
void startReading(RecordReading& reading, std::vector<FareRecord>& table, ReadBytes read, bool continued = false,
                  std::size_t block = readBlock);
// Hands out the next counted records, the first `reading.handed` of the
// table, dropping the ones the call before handed out. False, handing out
// none, once the reading has finished.
bool readRecords(RecordReading& reading);

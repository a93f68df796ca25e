// The checked helpers for the calls the exchange code makes again and
// again: every open, write, fsync and close of an exchange file or the
// journal goes through here; the other calls (fstat, flock, ftruncate,
// fallocate, unlink) are checked where they are made.
#pragma once

#include "exchange/identity.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// The exchange directory as a cycle works in it: the descriptor its files
// are opened relative to, and what failed there, one line each ("fsync
// Account.txt: No space left on device"), for standard error. A failure
// that comes back every cycle is said there once when it begins and once
// when it ends.
struct Exchange {
    int dir;                            // -1 while it cannot be opened
    std::vector<std::string> failures;  // this cycle's
    std::vector<std::string> said;      // said, and not yet over
    // What the settlement log (exchange/log.h) carries from one cycle into
    // the next.
    bool held = false;                  // this cycle held a settlement: it could not be made or finished
    std::vector<std::string> holds{};   // failures logged as holding one, not yet logged as cleared
    FileIdentity journalled{};          // the exchange directory of this process's settlement whose
                                        // journal is still on disk; all zero when none is
    std::string logFailure{};           // why the log could not be written last; "" once it could
};
// Notes that `call` failed on the file `name` with the error in errno.
// Always false, so that a failing step can end in `return failed(...)`.
bool failed(Exchange& exchange, const char* call, const char* name);
// Notes a failure that is no call's (a hold), in the words given.
void noteFailure(Exchange& exchange, std::string line);

// Every file is named relative to a directory descriptor: the exchange
// directory that the settler holds, so that the directory it locked and
// the files it writes are one directory, whatever ../../ names meanwhile
// (AT_FDCWD for a path of the caller's).
//
// -1 when the file cannot be opened or is no regular file (no directory,
// with O_DIRECTORY); the open never blocks. Descriptors never leak into
// the "clear" child. A symbolic link in the file's place cannot be opened
// (ELOOP), nor, for writing, a file with a second hard link (EMLINK); O_TRUNC
// empties the file only after both checks. Accumulated.txt is read without
// the hard-link check: its records are cut or punched only through an open
// for writing, which makes it, before anything is reported.
int openFile(int dir, const char* name, int flags, mode_t mode = 0666);

// False on any error; short writes are continued, EINTR is retried.
bool writeAll(int fd, const char* data, std::size_t size);
bool writeAllAt(int fd, const char* data, std::size_t size, off_t offset);
bool syncFile(int fd);
bool closeFile(int fd);

// Bytes read, 0 at the end of the file, -1 on error.
ssize_t readSome(int fd, char* buffer, std::size_t size);

// A reader's place in a file whose holes hold no bytes at all: a range
// that a removal punched out, or that a collapse cut short by a power cut
// left behind, is skipped rather than read as NUL bytes, so the bytes read
// are exactly the ones written and not yet removed, in order.
struct DataCursor {
    std::int64_t offset;   // the next byte to read; holes count
    std::int64_t dataEnd;  // where the data at `offset` ends, as last seen
};
// Bytes read at the cursor, 0 at the end of the file, -1 on error.
ssize_t readData(int fd, DataCursor& cursor, char* buffer, std::size_t size);

// Reads exactly `size` bytes at `offset`; false on an error or a short file.
bool readAllAt(int fd, char* buffer, std::size_t size, off_t offset);

// Replaces the whole content of `name`, creating it when missing, and
// fsyncs it: what it says survives a power cut once this returns true.
bool writeWholeFile(int dir, const char* name, std::string_view bytes);

// Replaces the whole content of `name` at once: written to `newName`
// beside it, fsynced, renamed over it, the directory fsynced. A reader
// sees the old content or the new, never an empty or partial file, and
// the file gets a new identity each time.
bool replaceFile(Exchange& exchange, const char* name, const char* newName, std::string_view bytes);

// Makes the directory's entries (files created, renamed or removed in it)
// survive a power cut.
bool syncDirectory(int dir);
bool syncDirectory(Exchange& exchange);

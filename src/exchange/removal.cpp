// Why the removal is built this way. Peers only append, so the settled
// bytes stay at the offsets they were read at until this program moves
// them, and the journal names the file by an identity that survives a
// reboot: they are removed by offset, never found by their content, so
// bytes appended later, identical ones included, are never struck. They
// are first made dead where they are, punched out (a hole, or NUL bytes
// where holes cannot be made), which is harmless to repeat while nothing
// has moved; the journal says when that is on disk. Only then is the space
// given back, decided from what the file holds now: a cut to zero when it
// holds nothing but dead bytes, made under a write lease so that no other
// descriptor is open on it meanwhile, or else a collapse of the punched
// whole blocks. A collapse is atomic towards appenders but not towards a
// power cut (ext4 and xfs split it over several transactions); any part of
// it that a cut leaves undone leaves a hole, which reads as nothing. The
// one state that needs mending is a shift finished without its new size
// (xfs sets the size in a transaction of its own): the moved last block's
// NUL padding then lies after the records, and becomes blanks.
#include "exchange/removal.h"

#include "exchange/io.h"
#include "text/text.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char continuesName[] = ".fare-settle.continues";
constexpr char continuesNewName[] = ".fare-settle.continues.new";
constexpr char continuesHeader[] = "fare-settle continues 1\nrecords";

constexpr std::size_t fillBlock = 65536;

bool fillRange(int fd, std::int64_t from, std::int64_t to, char byte) {
    char bytes[fillBlock];
    std::memset(bytes, byte, sizeof bytes);
    while (from < to) {
        auto n = static_cast<std::size_t>(std::min<std::int64_t>(to - from, fillBlock));
        if (!writeAllAt(fd, bytes, n, from)) return false;
        from += static_cast<std::int64_t>(n);
    }
    return true;
}

std::int64_t blockOf(const struct stat& st) { return st.st_blksize > 0 ? st.st_blksize : 4096; }

// The settled bytes that are whole blocks, from the front.
std::int64_t wholeBlocks(const Journal& journal, const struct stat& st) {
    return journal.settled.bytes / blockOf(st) * blockOf(st);
}

// 1 when [from, to) holds any data, 0 when it is all hole, -1 on error.
int holdsData(int fd, std::int64_t from, std::int64_t to) {
    off_t data = ::lseek(fd, from, SEEK_DATA);
    if (data < 0) return errno == ENXIO ? 0 : errno == EINVAL || errno == EOPNOTSUPP ? 1 : -1;
    return data < to ? 1 : 0;
}

// The settled bytes made dead where they are: a hole, whose partial blocks
// the file system fills with NULs, or NUL bytes where it cannot punch.
bool punchSettled(Exchange& exchange, int fd, std::int64_t bytes) {
    if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, bytes) != 0 &&
        (errno != EOPNOTSUPP || !fillRange(fd, 0, bytes, '\0')))
        return failed(exchange, errno == EOPNOTSUPP ? "write" : "fallocate", accumulatedName);
    return syncFile(fd) || failed(exchange, "fsync", accumulatedName);
}

// Whether [from, to) is data of NUL bytes only, or a hole.
bool zerosOrHole(int fd, std::int64_t from, std::int64_t to) {
    // Only the data is read: the punched part of a large file is holes,
    // and this runs while the appenders' opens wait on the lease.
    char bytes[fillBlock];
    DataCursor cursor{from, from};
    while (cursor.offset < to) {
        ssize_t n = readData(fd, cursor, bytes, sizeof bytes);
        if (n <= 0) return n == 0;
        std::int64_t start = cursor.offset - n;
        if (start >= to) return true;
        auto kept = static_cast<std::size_t>(std::min<std::int64_t>(n, to - start));
        if (!std::all_of(bytes, bytes + kept, [](char c) { return c == '\0'; })) return false;
    }
    return true;
}

// A cut to zero, only of a file that holds nothing but dead bytes, and
// only under a write lease: the kernel grants one only while no other
// descriptor is open on the file, and holds back any open until it is let
// go, so no appender can be part way through a write meanwhile. Where no
// lease can be had the dead bytes stay until a later settlement. 1 when
// cut, 0 when not, -1 on an error.
int cutIfDead(Exchange& exchange, int fd) {
    // Another open breaks the lease by a signal whose default ends the
    // process: it waits here, and is taken back once the lease is let go.
    sigset_t leaseSignal, before;
    sigemptyset(&leaseSignal);
    sigaddset(&leaseSignal, SIGIO);
    sigprocmask(SIG_BLOCK, &leaseSignal, &before);
    int cut = 0;
    if (::fcntl(fd, F_SETLEASE, F_WRLCK) == 0) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            cut = -1;
            failed(exchange, "fstat", accumulatedName);
        }
        // A lease is broken, and the blocked open let through, after the
        // system's lease-break time: the cut is made only while it holds.
        else if (st.st_size > 0 && zerosOrHole(fd, 0, st.st_size) && ::fcntl(fd, F_GETLEASE) == F_WRLCK)
            cut = (::ftruncate(fd, 0) == 0 || failed(exchange, "ftruncate", accumulatedName)) &&
                          (syncFile(fd) || failed(exchange, "fsync", accumulatedName))
                      ? 1
                      : -1;
        ::fcntl(fd, F_SETLEASE, F_UNLCK);
    }
    timespec now{0, 0};
    while (sigtimedwait(&leaseSignal, nullptr, &now) == SIGIO) {
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    return cut;
}

// After a shift that ended without its new size (xfs sets it in a
// transaction of its own), the records' last block, moved down, still has
// the zeros behind their end, then comes a hole up to the old end of file,
// and whatever peers append lands there, behind the zeros of its block.
// Both runs of zeros are the removal's own, and become blanks; the hole
// reads as nothing. Found by their place, so that no record is touched.
bool mendShift(Exchange& exchange, int fd, const Journal& journal, const struct stat& st) {
    std::int64_t block = blockOf(st);
    std::int64_t oldEnd = journal.collapseFrom;
    std::int64_t end = oldEnd - wholeBlocks(journal, st);
    std::int64_t padEnd = (end + block - 1) / block * block;
    std::int64_t tailBlock = oldEnd / block * block;
    if (end <= 0 || end == padEnd || st.st_size < oldEnd) return true;
    if (::lseek(fd, end, SEEK_DATA) != end || ::lseek(fd, end, SEEK_HOLE) != padEnd) return true;
    if (padEnd < tailBlock && holdsData(fd, padEnd, tailBlock) != 0) return true;
    if (!zerosOrHole(fd, end, padEnd) || !zerosOrHole(fd, tailBlock, oldEnd)) return true;
    return (fillRange(fd, end, padEnd, ' ') && fillRange(fd, tailBlock, oldEnd, ' ') && syncFile(fd)) ||
           failed(exchange, "write", accumulatedName);
}

// The punched blocks given back by a collapse, unless one has begun: data
// in front of them means the survivors have started to move.
bool collapseSettled(Exchange& exchange, int fd, Journal& journal) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(exchange, "fstat", accumulatedName);
    std::int64_t whole = wholeBlocks(journal, st);
    if (whole == 0) return true;
    int moved = holdsData(fd, 0, whole);
    if (moved < 0) return failed(exchange, "lseek", accumulatedName);
    if (moved > 0) return mendShift(exchange, fd, journal, st);
    // The range may not reach the end of the file: with nothing after it,
    // the hole stays, and costs nothing.
    if (st.st_size <= whole) return true;
    if (journal.collapseFrom != st.st_size) {
        journal.collapseFrom = st.st_size;
        if (!writeJournal(exchange, journal)) return false;
    }
    if (::fallocate(fd, FALLOC_FL_COLLAPSE_RANGE, 0, whole) != 0 && errno != EOPNOTSUPP && errno != EINVAL)
        return failed(exchange, "fallocate", accumulatedName);
    return syncFile(fd) || failed(exchange, "fsync", accumulatedName);
}

bool removeSettled(Exchange& exchange, int fd, Journal& journal) {
    FileIdentity file{};
    struct stat st {};
    if (!identityOf(fd, file) || ::fstat(fd, &st) != 0) return failed(exchange, "fstat", accumulatedName);
    // An earlier version's journal named no file before its removal began:
    // the one there now is taken.
    if (journal.records.inode == 0) journal.records = file;
    if (!sameFile(file, journal.records)) {
        printLine(recordsReplacedText);
        noteFailure(exchange, recordsReplacedNote);
        return false;
    }
    if (journal.phase == JournalPhase::Recording) {
        // Peers only append, and nothing of ours cuts before the journal
        // says the bytes are dead: a shorter file was cut by someone else,
        // and what is there now may be anybody's.
        SettledBytes now = journal.settled;
        bool shorter = st.st_size < journal.settled.bytes;
        if (!shorter && !keepSettledTail(fd, now)) return failed(exchange, "read", accumulatedName);
        bool rewritten = false;
        for (std::size_t i = 0; i < journal.settled.tailLength && i < now.tailLength; ++i)
            rewritten = rewritten || (now.tail[i] != journal.settled.tail[i] && now.tail[i] != '\0');
        if (shorter || rewritten) {
            printLine(settledChangedText);
            noteFailure(exchange, settledChangedNote);
            journal.settled.openToken = false;
            return true;
        }
        if (!punchSettled(exchange, fd, journal.settled.bytes)) return false;
        journal.phase = JournalPhase::Removed;
        journal.collapseFrom = -1;
        if (!writeJournal(exchange, journal)) return false;
    }
    int cut = journal.collapseFrom < 0 ? cutIfDead(exchange, fd) : 0;
    if (cut != 0) return cut > 0;
    return collapseSettled(exchange, fd, journal);
}

}  // namespace

bool Reset(Exchange& exchange, Journal& journal) {
    if (journal.settled.bytes <= 0) return true;
    int fd = openFile(exchange.dir, accumulatedName, O_RDWR);
    if (fd < 0) {
        if (errno != ENOENT) return failed(exchange, "open", accumulatedName);
        printLine(settledChangedText);
        noteFailure(exchange, settledChangedNote);
        journal.settled.openToken = false;
        return true;
    }
    bool done = removeSettled(exchange, fd, journal);
    return (closeFile(fd) || failed(exchange, "close", accumulatedName)) && done;
}

bool keepSettledTail(int fd, SettledBytes& settled) {
    settled.tailLength = static_cast<std::size_t>(std::min<std::int64_t>(settled.bytes, sizeof settled.tail));
    return readAllAt(fd, settled.tail, settled.tailLength, settled.bytes - static_cast<off_t>(settled.tailLength));
}

bool noteOpenToken(Exchange& exchange, const Journal& journal) {
    if (journal.settled.bytes <= 0) return true;
    if (journal.settled.openToken) {
        char text[128];
        std::snprintf(text, sizeof text, "%s %" PRIu64 " %" PRId64 " %" PRIu32 "\n", continuesHeader,
                      journal.records.inode, journal.records.bornSeconds, journal.records.bornNanoseconds);
        return replaceFile(exchange, continuesName, continuesNewName, text);
    }
    if (::unlinkat(exchange.dir, continuesName, 0) == 0) return syncDirectory(exchange);
    return errno == ENOENT || failed(exchange, "unlink", continuesName);
}

bool continuesSettledToken(int dir, const FileIdentity& records) {
    int fd = openFile(dir, continuesName, O_RDONLY);
    if (fd < 0) return false;
    char text[128] = {};
    ssize_t n = readSome(fd, text, sizeof text - 1);
    closeFile(fd);
    FileIdentity noted{};
    std::string format = std::string(continuesHeader) + " %" SCNu64 " %" SCNd64 " %" SCNu32;
    return n > 0 &&
           std::sscanf(text, format.c_str(), &noted.inode, &noted.bornSeconds, &noted.bornNanoseconds) == 3 &&
           sameFile(noted, records);
}

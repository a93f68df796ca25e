#include "exchange/ledger.h"

#include "exchange/io.h"
#include "text/text.h"

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::int64_t sizeOf(int fd) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? st.st_size : -1;
}

void setLine(JournalLedger& ledger, int length) {
    ledger.lineLength = length > 0 && static_cast<std::size_t>(length) < ledgerLineRoom
                            ? static_cast<std::size_t>(length)
                            : 0;
}

// The lines are made before anything is written, so that the journal can
// hold exactly the bytes each ledger is about to receive.
void AccumulateRestore(const char (&date)[9], const Sums& sums, JournalLedger& account) {
    setLine(account, std::snprintf(account.line, sizeof account.line, "%s\t%" PRId64 "\t%" PRId64 "\t%" PRId64 "\n",
                                   date, sums.busShare, sums.metroShare, sums.total));
}

void BusSend(std::int64_t busShare, const char (&date)[9], JournalLedger& bus) {
    setLine(bus, std::snprintf(bus.line, sizeof bus.line, "%s\t%" PRId64 "\n", date, busShare));
}

void MetroSend(std::int64_t metroShare, const char (&date)[9], JournalLedger& metro) {
    setLine(metro, std::snprintf(metro.line, sizeof metro.line, "%s\t%" PRId64 "\n", date, metroShare));
}

// A ledger whose last byte is not a line feed (an edit, an old torn line)
// gets one in front of the line, so that the line is never glued to the
// one before. A line's fields never begin with a line feed, so a leading
// one is always this.
bool fitLine(Exchange& exchange, int fd, int i, JournalLedger& ledger) {
    FileIdentity file{};
    std::int64_t size = sizeOf(fd);
    char last = '\n';
    if (size < 0 || !identityOf(fd, file) || (size > 0 && !readAllAt(fd, &last, 1, size - 1)))
        return failed(exchange, "read", ledgerNames[i]);
    bool fed = ledger.lineLength > 0 && ledger.line[0] == '\n';
    bool feed = last != '\n';
    if (fed != feed && ledger.lineLength > 0) {
        if (feed && ledger.lineLength + 1 >= ledgerLineRoom) return false;
        if (feed) {
            std::memmove(ledger.line + 1, ledger.line, ledger.lineLength++);
            ledger.line[0] = '\n';
        } else {
            std::memmove(ledger.line, ledger.line + 1, --ledger.lineLength);
        }
    }
    ledger.file = file;
    ledger.size = size;
    return true;
}

// The blocks the line will take, allocated now, so that a full disk stops
// the settlement before its report rather than after it. The size stays,
// so peers see nothing; a file system that cannot reserve is written as
// before.
bool reserveRoom(Exchange& exchange, int fd, int i, const JournalLedger& ledger) {
    if (ledger.lineLength == 0) return false;
    if (::fallocate(fd, FALLOC_FL_KEEP_SIZE, ledger.size, static_cast<off_t>(ledger.lineLength)) == 0) return true;
    return errno == EOPNOTSUPP || errno == ENOSYS || failed(exchange, "fallocate", ledgerNames[i]);
}

int openLedger(int dir, const char* name) { return openFile(dir, name, O_RDWR | O_APPEND | O_CREAT); }

}  // namespace

std::string findLedger(int dir, int i, const JournalLedger& ledger) {
    FileIdentity file{};
    if (identityOfPath(dir, ledgerNames[i], file) && sameFile(file, ledger.file)) return ledgerNames[i];
    int listed = openFile(dir, ".", O_RDONLY | O_DIRECTORY);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (listing == nullptr) {
        if (listed >= 0) closeFile(listed);
        return "";
    }
    std::string found;
    while (dirent* entry = ::readdir(listing)) {
        // A link or a directory is a file of its own identity: never this.
        if (identityOfPath(dir, entry->d_name, file) && sameFile(file, ledger.file)) {
            found = entry->d_name;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

LedgerState ledgerState(int dir, const std::string& name, const JournalLedger& ledger) {
    if (name.empty()) return LedgerState::Missing;
    int fd = openFile(dir, name.c_str(), O_RDONLY);
    if (fd < 0) return LedgerState::Failed;
    // Renamed again since it was found: looked for anew at the next try.
    FileIdentity file{};
    if (!identityOf(fd, file) || !sameFile(file, ledger.file)) {
        closeFile(fd);
        return LedgerState::Failed;
    }
    std::int64_t size = sizeOf(fd);
    auto length = static_cast<std::int64_t>(ledger.lineLength);
    char tail[ledgerLineRoom];
    auto have = static_cast<std::size_t>(std::min(std::max<std::int64_t>(size - ledger.size, 0), length));
    bool read = size >= 0 && readAllAt(fd, tail, have, ledger.size);
    closeFile(fd);
    if (!read) return LedgerState::Failed;
    if (size == ledger.size) return LedgerState::Absent;
    if (size < ledger.size) return LedgerState::Changed;
    if (std::memcmp(tail, ledger.line, have) == 0 && size >= ledger.size + length) return LedgerState::Present;
    // No line holds a NUL byte, so a tail of the line's bytes and NULs, no
    // longer than the line, can only be this settlement's.
    if (size > ledger.size + length) return LedgerState::Changed;
    for (std::size_t k = 0; k < have; ++k)
        if (tail[k] != ledger.line[k] && tail[k] != '\0') return LedgerState::Changed;
    return LedgerState::Torn;
}

namespace {

void sayHeld(Exchange& exchange, int i, LedgerState state) {
    bool missing = state == LedgerState::Missing;
    printText(ledgerHeldLabel);
    printText(ledgerNames[i]);
    printLine(missing ? ledgerMissingText : ledgerChangedText);
    noteFailure(exchange, ledgerHeldNote + std::string(ledgerNames[i]) + (missing ? ledgerMissingNote : ledgerChangedNote));
}

// The line into a ledger: appended in one write(2), or, when torn, written
// whole over its torn part; only into the file the journal names, so that
// a ledger renamed away since it was looked at is looked at again rather
// than written blind. Synced before the journal moves on.
bool writeLine(Exchange& exchange, const std::string& name, const JournalLedger& ledger, bool torn) {
    int fd = openFile(exchange.dir, name.c_str(), torn ? O_WRONLY : O_WRONLY | O_APPEND);
    if (fd < 0) return failed(exchange, "open", name.c_str());
    FileIdentity file{};
    bool ours = identityOf(fd, file) && sameFile(file, ledger.file);
    bool written = ours &&
                   ((torn ? writeAllAt(fd, ledger.line, ledger.lineLength, ledger.size)
                          : writeAll(fd, ledger.line, ledger.lineLength)) ||
                    failed(exchange, "write", name.c_str())) &&
                   (syncFile(fd) || failed(exchange, "fsync", name.c_str()));
    return (closeFile(fd) || failed(exchange, "close", name.c_str())) && written;
}

}  // namespace

void makeLedgerLines(const char (&date)[9], const Sums& sums, Journal& journal) {
    AccumulateRestore(date, sums, journal.ledgers[0]);
    BusSend(sums.busShare, date, journal.ledgers[1]);
    MetroSend(sums.metroShare, date, journal.ledgers[2]);
}

bool refitLedger(Exchange& exchange, int i, JournalLedger& ledger, bool reserve) {
    int fd = openLedger(exchange.dir, ledgerNames[i]);
    if (fd < 0) return failed(exchange, "open", ledgerNames[i]);
    bool fitted = fitLine(exchange, fd, i, ledger) && (!reserve || reserveRoom(exchange, fd, i, ledger));
    return (closeFile(fd) || failed(exchange, "close", ledgerNames[i])) && fitted;
}

const char* fitLedgers(Exchange& exchange, Journal& journal) {
    for (int i = 0; i < 3; ++i)
        if (!refitLedger(exchange, i, journal.ledgers[i], true)) return ledgerNames[i];
    return nullptr;
}

bool recordLedgers(Exchange& exchange, Journal& journal) {
    const int dir = exchange.dir;
    std::string names[3];
    LedgerState states[3];
    bool known = true;
    for (int i = 0; i < 3; ++i) {
        // A line that an operator's resolution found recorded elsewhere.
        if (journal.ledgers[i].lineLength == 0) {
            states[i] = LedgerState::Present;
            continue;
        }
        names[i] = findLedger(dir, i, journal.ledgers[i]);
        states[i] = ledgerState(dir, names[i], journal.ledgers[i]);
        if (states[i] == LedgerState::Missing || states[i] == LedgerState::Changed) {
            sayHeld(exchange, i, states[i]);
            known = false;
        }
        if (states[i] == LedgerState::Failed) {
            failed(exchange, "read", ledgerNames[i]);
            printLine(openFailed);
            known = false;
        }
    }
    if (!known) return false;
    for (int i = 0; i < 3; ++i) {
        JournalLedger& ledger = journal.ledgers[i];
        if (states[i] == LedgerState::Present) continue;
        if (states[i] == LedgerState::Absent && names[i] != ledgerNames[i]) {
            // Moved away without its line: the line goes into the file the
            // name means now, and the journal says so before it is written.
            if (!refitLedger(exchange, i, ledger, false) || !writeJournal(exchange, journal)) return false;
            names[i] = ledgerNames[i];
        }
        if (!writeLine(exchange, names[i], ledger, states[i] == LedgerState::Torn)) {
            printLine(openFailed);
            return false;
        }
    }
    // A ledger this settlement created is in the directory for good.
    if (!syncDirectory(exchange)) {
        printLine(openFailed);
        return false;
    }
    return true;
}

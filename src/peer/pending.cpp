// fare-peer pending: a settlement that a journal says is under way, as the
// operator needs to see it when fare-settle holds: its lines, and for each
// ledger where the file the line belongs in is now and whether the line is
// there. With --resolve it settles what the settler could not decide on
// its own, from what is on disk, and only that: a ledger's file gone from
// the directory or changed by another program is one whose line may or may
// not be in it, and the settler holds rather than guess. Two things can
// still tell, and only they are taken:
//   - an archive of the ledger in the directory (its name and a dot, such
//     as Account.txt.1 or Account.txt.1.gz, read through gzip) that holds
//     the line at the journalled byte: the line reached the ledger before
//     the archive was made of it. An archive without the line proves
//     nothing (a copy made before the settlement looks the same);
//   - the order of the writes: the settler writes the lines in ledger
//     order, each synced before the next begins, so a line in a later
//     ledger means this one was written, and none in an earlier one means
//     this one was not (the line then goes into the file the ledger's name
//     means now).
// Evidence that disagrees, or none, is a refusal, with the reason. The
// journal is rewritten only while this holds the exchange directory's lock
// itself, so never under a running settler; the settler finishes the
// settlement at its next start.
#include "exchange/exchange.h"
#include "exchange/io.h"
#include "exchange/journal.h"
#include "exchange/ledger.h"
#include "peer/peer.h"
#include "text/peer.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The line as it would be shown: tabs as \t, the line feed left out.
std::string shown(const JournalLedger& ledger) {
    std::string out;
    for (std::size_t i = 0; i < ledger.lineLength; ++i) {
        char c = ledger.line[i];
        if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += i + 1 == ledger.lineLength ? "" : "\\n";
        else
            out += c;
    }
    return out;
}

const char* shownState(LedgerState state) {
    switch (state) {
    case LedgerState::Absent:
        return peerPendingAbsent;
    case LedgerState::Present:
        return peerPendingPresent;
    case LedgerState::Torn:
        return peerPendingTorn;
    case LedgerState::Changed:
        return peerPendingOther;
    case LedgerState::Missing:
    case LedgerState::Failed:
        break;
    }
    return peerPendingUnreadable;
}

// Up to `limit` bytes from `fd`; `whole` when its end came first.
bool readUpTo(int fd, std::size_t limit, std::string& out, bool& whole) {
    char buffer[65536];
    whole = false;
    while (out.size() < limit) {
        ssize_t n = readSome(fd, buffer, std::min(sizeof buffer, limit - out.size()));
        if (n < 0) return false;
        if (n == 0) {
            whole = true;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return true;
}

// The same of what gzip makes of `fd`; a stream gzip cannot read whole
// says nothing.
bool readGzip(int fd, std::size_t limit, std::string& out, bool& whole) {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return false;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fd, 0);
        ::dup2(pipe[1], 1);
        ::execlp("gzip", "gzip", "-dc", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(pipe[1]);
    bool read = pid > 0 && readUpTo(pipe[0], limit, out, whole);
    ::close(pipe[0]);
    if (pid < 0) return false;
    if (!whole) ::kill(pid, SIGTERM);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return read && (!whole || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
}

// Whether the archive `name` holds the ledger's line at the journalled
// byte: Present, or Failed (it says nothing).
LedgerState archiveSays(int dir, const std::string& name, const JournalLedger& ledger) {
    int fd = openFile(dir, name.c_str(), O_RDONLY);
    if (fd < 0 || ledger.size < 0) {
        if (fd >= 0) closeFile(fd);
        return LedgerState::Failed;
    }
    auto at = static_cast<std::size_t>(ledger.size);
    std::string bytes;
    bool whole = false;
    bool read = name.size() > 3 && name.compare(name.size() - 3, 3, ".gz") == 0
                    ? readGzip(fd, at + ledger.lineLength + 1, bytes, whole)
                    : readUpTo(fd, at + ledger.lineLength + 1, bytes, whole);
    closeFile(fd);
    if (!read) return LedgerState::Failed;
    bool holds = bytes.size() >= at + ledger.lineLength &&
                 bytes.compare(at, ledger.lineLength, ledger.line, ledger.lineLength) == 0;
    return holds ? LedgerState::Present : LedgerState::Failed;
}

// One ledger as the look found it.
struct Look {
    std::string name;      // where its journalled file is now; "" nowhere
    LedgerState state;     // as the settler sees it
    std::string archive;   // an archive that holds the line, if any
    LedgerState archived;  // Present when one does, else Failed
};

Look lookAt(int dir, int i, const JournalLedger& ledger) {
    Look look{"", LedgerState::Present, "", LedgerState::Failed};
    if (ledger.lineLength == 0) return look;
    look.name = findLedger(dir, i, ledger);
    look.state = ledgerState(dir, look.name, ledger);
    if (look.state != LedgerState::Missing && look.state != LedgerState::Changed) return look;
    int listed = openFile(dir, ".", O_RDONLY | O_DIRECTORY);
    DIR* listing = listed < 0 ? nullptr : ::fdopendir(listed);
    if (listing == nullptr) return look;
    std::string prefix = std::string(ledgerNames[i]) + ".";
    while (dirent* entry = ::readdir(listing)) {
        std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (archiveSays(dir, name, ledger) != LedgerState::Present) continue;
        look.archived = LedgerState::Present;
        look.archive = name;
    }
    ::closedir(listing);
    return look;
}

// Whether ledger `i`'s line is written (Present), not (Absent), or not
// known (Failed), from its archives and the order of the writes.
LedgerState verdict(const Look (&looks)[3], int i) {
    const Look& look = looks[i];
    if (look.state != LedgerState::Missing && look.state != LedgerState::Changed) return look.state;
    LedgerState by = look.archived;
    for (int j = 0; j < 3; ++j) {
        LedgerState then = LedgerState::Failed;
        if (j > i && (looks[j].state == LedgerState::Present || looks[j].state == LedgerState::Torn))
            then = LedgerState::Present;
        if (j < i && looks[j].state == LedgerState::Absent) then = LedgerState::Absent;
        if (then == LedgerState::Failed) continue;
        if (by != LedgerState::Failed && by != then) return LedgerState::Changed;
        by = then;
    }
    return by;
}

const char* shownVerdict(LedgerState verdict) {
    switch (verdict) {
    case LedgerState::Present:
        return peerResolveWritten;
    case LedgerState::Absent:
        return peerResolveToWrite;
    case LedgerState::Changed:
        return peerResolveDisagree;
    default:
        return peerResolveUnknown;
    }
}

}  // namespace

int peerPending(const std::string& dir, const Args& args) {
    bool resolve = !args.empty() && args[0] == "--resolve";
    if (args.size() > (resolve ? 1u : 0u))
        return peerError(peerBadInput, peerTooMany, "pending", args[resolve ? 1 : 0].c_str());
    int exchange = openFile(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY);
    // Everything is looked at under the lock, so that no settler moves the
    // settlement on between the look and the resolution.
    if (resolve && exchange >= 0 && ::flock(exchange, LOCK_EX | LOCK_NB) != 0) {
        bool served = errno == EWOULDBLOCK;
        closeFile(exchange);
        if (served) std::printf(peerResolveServed, dir.c_str());
        else std::printf(peerResolveUnlockable, dir.c_str(), std::strerror(errno));
        return peerFailed;
    }
    Journal journal{};
    std::string path = exchangeFile(dir, journalName);
    switch (exchange < 0 ? JournalFound::Unknown : readJournal(exchange, journalName, journal)) {
    case JournalFound::None:
        closeFile(exchange);
        std::printf(peerPendingNone, dir.c_str());
        return peerOk;
    case JournalFound::Unknown:
        if (exchange >= 0) closeFile(exchange);
        std::printf(peerPendingUnknown, path.c_str());
        return peerFailed;
    case JournalFound::Ours:
        break;
    }
    FileIdentity identity{};
    bool ours = identityOf(exchange, identity) && sameFile(identity, journal.exchange);
    std::printf(peerPendingPhase, dir.c_str(), journal.phase == JournalPhase::Recording ? "recording" : "removed",
                ours ? "" : peerPendingForeign);
    std::printf(peerPendingSettled, static_cast<long long>(journal.settled.bytes),
                journal.settled.openToken ? peerPendingOpen : "");
    Look looks[3];
    for (int i = 0; i < 3; ++i) looks[i] = lookAt(exchange, i, journal.ledgers[i]);
    // The settled bytes are removed by offset only from the file that was
    // read: one put in its place holds the settlement for good.
    FileIdentity records{};
    bool recordsHere = journal.settled.bytes <= 0 || journal.records.inode == 0 ||
                       !identityOfPath(exchange, accumulatedName, records) || sameFile(records, journal.records);
    bool resolvable = ours && journal.phase == JournalPhase::Recording;
    bool needed = false;
    for (int i = 0; i < 3; ++i) {
        const JournalLedger& ledger = journal.ledgers[i];
        const Look& look = looks[i];
        if (ledger.lineLength == 0) {
            std::printf(peerPendingResolved, ledgerNames[i]);
            continue;
        }
        std::printf(peerPendingLedger, ledgerNames[i], shown(ledger).c_str(), static_cast<long long>(ledger.size));
        if (look.name.empty())
            std::printf(peerPendingNowhere, dir.c_str());
        else
            std::printf(peerPendingFound, look.name.c_str(), shownState(look.state));
        if (look.archived == LedgerState::Present) std::printf(peerPendingArchive, look.archive.c_str());
        if (journal.phase != JournalPhase::Recording) continue;
        if (look.state != LedgerState::Missing && look.state != LedgerState::Changed) continue;
        LedgerState found = verdict(looks, i);
        std::printf(peerPendingVerdict, shownVerdict(found));
        needed = true;
        if (found != LedgerState::Present && found != LedgerState::Absent) resolvable = false;
    }
    if (!resolve) {
        if (needed) std::printf(resolvable ? peerResolveHint : peerResolveNone);
        closeFile(exchange);
        return peerFailed;
    }
    int status = peerFailed;
    if (!ours) {
        std::printf(peerResolveForeign);
    } else if (!needed && !recordsHere) {
        std::printf(peerResolveRecords, static_cast<long long>(journal.settled.bytes));
    } else if (!needed || !resolvable) {
        std::printf(needed ? peerResolveRefused : peerResolveNothing);
    } else {
        Exchange resolving{exchange, {}, {}};
        bool written = true;
        for (int i = 0; i < 3 && written; ++i) {
            if (looks[i].state != LedgerState::Missing && looks[i].state != LedgerState::Changed) continue;
            if (verdict(looks, i) == LedgerState::Present)
                journal.ledgers[i] = JournalLedger{};
            else
                written = refitLedger(resolving, i, journal.ledgers[i], false);
        }
        written = written && writeJournal(resolving, journal);
        if (written) status = peerOk;
        std::printf(written ? peerResolveDone : peerResolveFailed, dir.c_str());
        for (const std::string& failure : resolving.failures) peerError(peerFailed, "%s", failure.c_str());
    }
    closeFile(exchange);
    return status;
}

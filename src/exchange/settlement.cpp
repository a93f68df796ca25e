#include "exchange/settlement.h"

#include "exchange/io.h"
#include "exchange/ledger.h"
#include "exchange/removal.h"
#include "text/text.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace {

constexpr char triggerNewName[] = ".AccountTrigger.txt.new";
constexpr char successNewName[] = ".AccountSuccess.txt.new";

bool sameLedgers(const Journal& a, const Journal& b) {
    for (int i = 0; i < 3; ++i) {
        const JournalLedger &x = a.ledgers[i], &y = b.ledgers[i];
        if (!sameFile(x.file, y.file) || x.size != y.size || x.lineLength != y.lineLength ||
            std::memcmp(x.line, y.line, x.lineLength) != 0)
            return false;
    }
    return true;
}

// Whether `name` is still the file `asked` names (all zero: still missing).
// Both flags are replaced whole at the hand-back, so a file a peer made
// since, or one this hand-back already wrote, is a file of another
// identity.
int stillThe(Exchange& exchange, const char* name, const FileIdentity& asked) {
    FileIdentity now{};
    if (identityOfPath(exchange.dir, name, now)) return sameFile(now, asked) ? 1 : 0;
    if (errno == ENOENT) return asked.inode == 0 ? 1 : 0;
    failed(exchange, "statx", name);
    return -1;
}

// The trigger is handed back only while it is still the file that held
// this request, so a restart that redoes the hand-back never answers with
// a 0 a request made since. The success flag goes with it; when the
// trigger was no longer ours to answer, only while it is still the file
// it was, so that a restart never tells a newer requester "done".
bool FinishSignal(Exchange& exchange, const Journal& journal) {
    int trigger = journal.anyTrigger ? 1 : stillThe(exchange, triggerName, journal.trigger);
    if (trigger < 0 || (trigger == 1 && !replaceFile(exchange, triggerName, triggerNewName, "0"))) return false;
    int success = trigger == 1 ? 1 : stillThe(exchange, successName, journal.success);
    return success == 0 || (success == 1 && replaceFile(exchange, successName, successNewName, "1"));
}

bool finishSettlement(Exchange& exchange, Journal& journal) {
    if (journal.phase == JournalPhase::Recording && !recordLedgers(exchange, journal)) return false;
    bool done = Reset(exchange, journal) && noteOpenToken(exchange, journal) && FinishSignal(exchange, journal) &&
                removeJournal(exchange, exchange.dir, journalName);
    if (!done) printLine(openFailed);
    return done;
}

}  // namespace

const char* prepareSettlement(Exchange& exchange, const char (&date)[9], const Sums& sums, const SettledBytes& settled,
                              const FileIdentity& records, Settlement& settlement) {
    settlement = Settlement{};
    const int dir = exchange.dir;
    Journal& journal = settlement.journal;
    journal.phase = JournalPhase::Recording;
    journal.settled = settled;
    journal.records = records;
    journal.collapseFrom = -1;
    makeLedgerLines(date, sums, journal);
    if (const char* unfit = fitLedgers(exchange, journal)) return unfit;
    // Opened only so that a record file that cannot be written stops the
    // settlement before anything is written, and exists for the peers.
    int accumulated = openFile(dir, accumulatedName, O_RDWR | O_CREAT);
    if (accumulated < 0) {
        failed(exchange, "open", accumulatedName);
        return accumulatedName;
    }
    closeFile(accumulated);
    // A ledger created just now must be in the directory before a journal
    // that names it: a power cut could otherwise keep the journal's rename
    // and lose the create, and the settlement would hold on a ledger that
    // is nowhere.
    if (!syncDirectory(exchange) || !identityOf(dir, journal.exchange)) return exchangeDirPath;
    if (!identityOfPath(dir, triggerName, journal.trigger)) journal.trigger = FileIdentity{};
    if (!identityOfPath(dir, successName, journal.success)) journal.success = FileIdentity{};
    // Written, not only tried: a full exchange directory stops the
    // settlement here, before the report.
    if (!writeJournal(exchange, journal)) return journalName;
    return nullptr;
}

bool recordSettlement(Exchange& exchange, Settlement& settlement) {
    // During the pause a ledger may have been archived, rotated or saved
    // by an editor: the lines go into the files the names mean now, and
    // the journal says which before any is written.
    Journal now = settlement.journal;
    if (fitLedgers(exchange, now) == nullptr && !sameLedgers(now, settlement.journal) && !writeJournal(exchange, now))
        printLine(openFailed);
    // Whatever happened, the journal on disk says what is left to do, and
    // the same routine does it that a restart would.
    return settlePending(exchange);
}

bool settlePending(Exchange& exchange) {
    const int dir = exchange.dir;
    // No exchange directory: nothing can be pending in it, and every file
    // the cycle opens says so.
    if (dir < 0) return true;
    Journal journal{};
    JournalFound found = readJournal(dir, journalName, journal);
    bool old = found == JournalFound::None;
    if (old) found = readJournal(AT_FDCWD, oldJournalName, journal);
    switch (found) {
    case JournalFound::None:
        return true;
    case JournalFound::Unknown:
        // Every journal is whole before it is renamed into place, so one
        // that cannot be read is not ours to guess at.
        printLine(journalForeignText);
        noteFailure(exchange, journalForeignNote);
        return false;
    case JournalFound::Ours:
        break;
    }
    FileIdentity identity{};
    if (!identityOf(dir, identity)) {
        failed(exchange, "statx", exchangeDirPath);
        printLine(openFailed);
        return false;
    }
    if (!sameFile(identity, journal.exchange)) {
        printLine(journalForeignText);
        noteFailure(exchange, journalForeignNote);
        return false;
    }
    // An earlier version's journal is carried on in this directory's. It
    // knew no flag files: the ones there now are the ones it answers, after
    // a restart too.
    if (old) {
        if (!identityOfPath(dir, triggerName, journal.trigger)) journal.trigger = FileIdentity{};
        if (!identityOfPath(dir, successName, journal.success)) journal.success = FileIdentity{};
    }
    if (old && (!writeJournal(exchange, journal) || !removeJournal(exchange, AT_FDCWD, oldJournalName))) {
        printLine(openFailed);
        return false;
    }
    return finishSettlement(exchange, journal);
}

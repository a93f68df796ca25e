// fare-peer pending: a settlement that a journal says is under way, as the
// operator needs to see it when fare-settle holds: its lines, and for each
// ledger where the file the line belongs in is now and whether the line is
// there. It only reads.
#include "exchange/exchange.h"
#include "exchange/io.h"
#include "exchange/journal.h"
#include "exchange/ledger.h"
#include "peer/peer.h"
#include "text/peer.h"

#include <cstdio>
#include <fcntl.h>
#include <string>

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

}  // namespace

int peerPending(const std::string& dir, const Args& args) {
    if (!args.empty()) return peerError(peerBadInput, peerTooMany, "pending", args[0].c_str());
    int exchange = openFile(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY);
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
    for (int i = 0; i < 3; ++i) {
        const JournalLedger& ledger = journal.ledgers[i];
        std::string found = findLedger(exchange, i, ledger);
        std::printf(peerPendingLedger, ledgerNames[i], shown(ledger).c_str(),
                    static_cast<long long>(ledger.size));
        if (found.empty())
            std::printf(peerPendingNowhere, dir.c_str());
        else
            std::printf(peerPendingFound, found.c_str(), shownState(ledgerState(exchange, found, ledger)));
    }
    closeFile(exchange);
    return peerFailed;
}

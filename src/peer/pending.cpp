// fare-peer pending: a settlement that a journal says is under way, as the
// operator needs to see it when fare-settle holds: its lines, and for each
// ledger where the file the line belongs in is now and whether the line is
// there. It only reads.
#include "exchange/exchange.h"
#include "exchange/journal.h"
#include "exchange/ledger.h"
#include "peer/peer.h"
#include "text/peer.h"

#include <cstdio>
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
    Journal journal{};
    std::string path = exchangeFile(dir, journalPath);
    switch (readJournal(path.c_str(), journal)) {
    case JournalFound::None:
        std::printf(peerPendingNone, dir.c_str());
        return peerOk;
    case JournalFound::Unknown:
        std::printf(peerPendingUnknown, path.c_str());
        return peerFailed;
    case JournalFound::Ours:
        break;
    }
    FileIdentity exchange{};
    bool ours = identityOfPath(dir.c_str(), exchange) && sameFile(exchange, journal.exchange);
    std::printf(peerPendingPhase, dir.c_str(), journal.phase == JournalPhase::Recording ? "recording" : "removed",
                ours ? "" : peerPendingForeign);
    std::printf(peerPendingSettled, static_cast<long long>(journal.settled.bytes),
                journal.settled.openToken ? peerPendingOpen : "");
    for (int i = 0; i < 3; ++i) {
        const JournalLedger& ledger = journal.ledgers[i];
        std::string found = findLedger(dir + "/", i, ledger);
        std::printf(peerPendingLedger, fileNameOf(ledgerPaths[i]), shown(ledger).c_str(),
                    static_cast<long long>(ledger.size));
        if (found.empty())
            std::printf(peerPendingNowhere, dir.c_str());
        else
            std::printf(peerPendingFound, found.substr(found.rfind('/') + 1).c_str(),
                        shownState(ledgerState(found, ledger)));
    }
    return peerFailed;
}

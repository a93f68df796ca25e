// fare-peer pending: a settlement that a journal says is under way, as the
// operator needs to see it when fare-settle holds: its lines, and for each
// ledger where the file the line belongs in is now and whether the line is
// there. It only reads.
#include "exchange/exchange.h"
#include "exchange/io.h"
#include "exchange/journal.h"
#include "peer/peer.h"
#include "text/peer.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace fs = std::filesystem;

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

// The name in `dir` of the file that is `file`, or "".
std::string nameOf(const std::string& dir, const FileIdentity& file) {
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
        FileIdentity now{};
        if (entry.is_regular_file(error) && !entry.is_symlink(error) &&
            identityOfPath(entry.path().c_str(), now) && sameFile(now, file))
            return entry.path().filename().string();
    }
    return "";
}

const char* stateOf(const std::string& path, const JournalLedger& ledger) {
    int fd = openFile(path.c_str(), O_RDONLY);
    if (fd < 0) return peerPendingUnreadable;
    struct stat st {};
    char tail[ledgerLineRoom] = {};
    bool sized = ::fstat(fd, &st) == 0;
    bool read = sized && st.st_size >= ledger.size + static_cast<std::int64_t>(ledger.lineLength) &&
                readAllAt(fd, tail, ledger.lineLength, ledger.size);
    closeFile(fd);
    if (!sized) return peerPendingUnreadable;
    if (st.st_size == ledger.size) return peerPendingAbsent;
    if (read && std::memcmp(tail, ledger.line, ledger.lineLength) == 0) return peerPendingPresent;
    return peerPendingOther;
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
        std::string name = nameOf(dir, ledger.file);
        std::printf(peerPendingLedger, fileNameOf(ledgerPaths[i]), shown(ledger).c_str(),
                    static_cast<long long>(ledger.size));
        if (name.empty())
            std::printf(peerPendingNowhere, dir.c_str());
        else
            std::printf(peerPendingFound, name.c_str(), stateOf(dir + "/" + name, ledger));
    }
    return peerFailed;
}

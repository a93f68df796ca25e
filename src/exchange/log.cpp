/*
 * Writes the exchange's log, one append per line into a file opened by name in the exchange
 * directory, and keeps a failure to write it among the exchange's failures. logSettled logs a
 * finished settlement from its sums and snapshot. finishPending reads the journal before
 * settlePending consumes it, then logs the finish as recovered or taken over, taking the sums back
 * out of the journal's Account.txt line. logHolds compares current failures with the holds already
 * logged, logs holds that began and holds that cleared, and then keeps a log failure that is still
 * standing.
 */
#include "exchange/log.h"

#include "exchange/exchange.h"
#include "exchange/journal.h"
#include "exchange/settlement.h"
#include "text/log.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace {

std::string workingDirectory() {
    char path[PATH_MAX];
    // Falls back to "-" when getcwd fails, for example on a path longer than PATH_MAX.
    return ::getcwd(path, sizeof path) != nullptr ? std::string(path) : std::string("-");
}

std::string now() { return logTime(std::time(nullptr)); }

// The journal's line of Account.txt, "[LF]date TAB bus TAB metro TAB total
// LF", read back into the entry: the journal keeps no other sums.
bool readAccountLine(const JournalLedger& account, std::string& date, LogEntry& entry) {
    std::string line(account.line, account.lineLength);
    // A leading line feed is the one fitLine adds for a ledger without a final one; without
    // removing it the date would start with it.
    if (!line.empty() && line.front() == '\n') line.erase(0, 1);
    if (line.empty() || line.back() != '\n') return false;
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) return false;
    date = line.substr(0, tab);
    // In the line's column order: "20261209\t1268\t382\t1650\n" gives bus 1268, metro 382, total
    // 1650.
    std::int64_t* columns[] = {&entry.sums.busShare, &entry.sums.metroShare, &entry.sums.total};
    const char* at = line.c_str() + tab;
    for (std::int64_t* sum : columns) {
        if (*at != '\t') return false;
        char* end = nullptr;
        errno = 0;
        *sum = std::strtoll(at + 1, &end, 10);
        // errno is reset just before, so ERANGE here can only come from this strtoll; end at at+1
        // means no digits were read.
        if (errno != 0 || end == at + 1) return false;
        at = end;
    }
    return *at == '\n';
}

bool isLogFailure(const std::string& line) {
    // Matches a line made of "write " and then the log's name, so a failure to write the log is
    // never logged as a hold.
    return line.compare(0, std::strlen("write "), "write ") == 0 &&
           line.compare(std::strlen("write "), std::strlen(logName), logName) == 0;
}

bool among(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace

std::int64_t monotonicMs() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

void appendLog(Exchange& exchange, const std::string& line) {
    int fd = openFile(exchange.dir, logName, O_WRONLY | O_APPEND | O_CREAT);
    // Opened for each line and closed again, so nothing stays open between lines; a failed close
    // also counts as a lost line.
    bool written = fd >= 0 && writeAll(fd, line.data(), line.size());
    if (fd >= 0 && !closeFile(fd)) written = false;
    if (written) {
        // Cleared on success, so a later failure is noted again.
        exchange.logFailure.clear();
        return;
    }
    // Said once, however many lines are lost, until one is written again.
    failed(exchange, "write", logName);
    exchange.logFailure = exchange.failures.back();
}

void logSettled(Exchange& exchange, const char (&date)[9], const Sums& sums, const AccumulatedSnapshot& snapshot) {
    LogEntry entry{logSettledEvent, date, snapshot.recordCount, snapshot.settled.bytes, sums,
                   snapshot.undividedCount, monotonicMs() - snapshot.startedMs};
    appendLog(exchange, logLine(now(), entry, workingDirectory()));
}

bool finishPending(Exchange& exchange) {
    Journal journal{};
    // Read before settlePending, which finishes the settlement and removes the journal, so its
    // data is still at hand for the log line.
    bool found = exchange.dir >= 0 && (readJournal(exchange.dir, journalName, journal) == JournalFound::Ours ||
                                       readJournal(AT_FDCWD, oldJournalName, journal) == JournalFound::Ours);
    std::int64_t started = monotonicMs();
    if (!settlePending(exchange)) return false;
    if (!found) return true;
    // The journal's exchange identity matches the one this exchange journalled, so the settlement
    // is logged as recovered; otherwise it is logged as taken over.
    bool ours = exchange.journalled.inode != 0 && sameFile(exchange.journalled, journal.exchange);
    exchange.journalled = FileIdentity{};
    std::string date;
    // Record and undivided counts are -1 because the journal does not keep them.
    LogEntry entry{ours ? logRecoveredEvent : logTakenOverEvent, "", -1, journal.settled.bytes, Sums{}, -1, 0};
    // A journal whose line cannot be read back still finished a settlement:
    // logged with what is known.
    readAccountLine(journal.ledgers[0], date, entry);
    entry.date = date;
    entry.ms = monotonicMs() - started;
    appendLog(exchange, logLine(now(), entry, workingDirectory()));
    return true;
}

void logHolds(Exchange& exchange) {
    // Collected first: a log line that cannot be written notes a failure.
    std::vector<std::string> begun, cleared;
    // Begun means failures seen while held that are neither log write failures nor already held;
    // cleared means holds no longer among the failures.
    if (exchange.held)
        for (const std::string& line : exchange.failures)
            if (!isLogFailure(line) && !among(exchange.holds, line)) begun.push_back(line);
    for (const std::string& line : exchange.holds)
        if (!among(exchange.failures, line)) cleared.push_back(line);
    exchange.held = false;
    exchange.holds.erase(std::remove_if(exchange.holds.begin(), exchange.holds.end(),
                                        [&](const std::string& line) { return among(cleared, line); }),
                         exchange.holds.end());
    if (!begun.empty() || !cleared.empty()) {
        std::string time = now(), dir = workingDirectory();
        for (const std::string& line : begun) {
            exchange.holds.push_back(line);
            appendLog(exchange, logHoldLine(time, logHeldEvent, line, dir));
        }
        for (const std::string& line : cleared) appendLog(exchange, logHoldLine(time, logHoldClearedEvent, line, dir));
    }
    // A log write failure that is still standing is put back among the failures once, so it does
    // not drop out while no log line can be written.
    if (!exchange.logFailure.empty() && !among(exchange.failures, exchange.logFailure))
        exchange.failures.push_back(exchange.logFailure);
}

// ledgers: the three ledgers side by side, and every place they disagree.
#include "exchange/exchange.h"
#include "exchange/io.h"
#include "peer/peer.h"
#include "text/peer.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>

namespace {

struct Lines {
    std::vector<std::string> lines;
    bool torn;  // the last line has no line feed: a write was cut short
};

// Splits on line feeds. "a\nb" gives a and b with torn set, "a\n" gives only a, and empty content
// gives no lines and is not torn.
Lines splitLines(const std::string& content) {
    Lines out{{}, false};
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos) {
            out.lines.push_back(content.substr(start));
            out.torn = true;
            break;
        }
        out.lines.push_back(content.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Splits on every tab and keeps empty fields, so "a\t" gives "a" and "".
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = line.find('\t', start);
        fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

// Turns a 0-based line index into the 1-based number shown in messages.
std::string where(const char* file, std::size_t line) {
    return std::string(file) + " line " + std::to_string(line + 1);
}

// Reads one line of `fields` fields: a date and numbers.
bool parseRow(const std::string& line, std::size_t fields, std::string& date, long long* numbers) {
    // Needs exactly `fields` tab-separated parts. Every part after the first must be a whole
    // number, stored in numbers[0] to numbers[fields - 2].
    std::vector<std::string> parts = splitTabs(line);
    if (parts.size() != fields) return false;
    date = parts[0];
    for (std::size_t i = 1; i < fields; ++i) {
        std::int64_t value = 0;
        if (!parseWhole(parts[i], value)) return false;
        numbers[i - 1] = value;
    }
    return true;
}

void checkTorn(const Lines& lines, const char* file, LedgerCheck& check) {
    if (lines.torn) check.problems.push_back(where(file, lines.lines.size() - 1) + " has no line end: it was cut short");
}

// Treats a missing file as read, with empty content. Any other open error, or a failed read,
// returns false.
bool readAll(const std::string& path, std::string& content) {
    content.clear();
    int fd = openFile(AT_FDCWD, path.c_str(), O_RDONLY);
    if (fd < 0) return errno == ENOENT;
    char buffer[65536];
    ssize_t n;
    while ((n = readSome(fd, buffer, sizeof buffer)) > 0) content.append(buffer, static_cast<std::size_t>(n));
    closeFile(fd);
    // An n of 0 means the last read reached end of file; a negative n means a read failed.
    return n == 0;
}

}  // namespace

LedgerCheck checkLedgers(const std::string& account, const std::string& bus, const std::string& metro) {
    LedgerCheck check;
    const char* busName = busAccountName;
    const char* metroName = metroAccountName;
    // Only the account ledger drives the loop: line i of each share ledger is checked against
    // account line i.
    Lines a = splitLines(account);
    Lines b = splitLines(bus);
    Lines m = splitLines(metro);
    checkTorn(a, accountName, check);
    checkTorn(b, busName, check);
    checkTorn(m, metroName, check);
    // Reports a count mismatch once. Share lines beyond the account's count, or missing from a
    // shorter share ledger, are not compared.
    if (a.lines.size() != b.lines.size() || a.lines.size() != m.lines.size())
        check.problems.push_back(std::string("they hold different numbers of settlements: ") + accountName + " " +
                                 std::to_string(a.lines.size()) + ", " + busName + " " +
                                 std::to_string(b.lines.size()) + ", " + metroName + " " +
                                 std::to_string(m.lines.size()));
    for (std::size_t i = 0; i < a.lines.size(); ++i) {
        LedgerRow row{};
        long long numbers[3] = {0, 0, 0};
        // Reports an unparsable account line and leaves it out of rows. Its share lines are not
        // compared, and the table numbering counts only parsed rows.
        if (!parseRow(a.lines[i], 4, row.date, numbers)) {
            check.problems.push_back(where(accountName, i) + " is not date, bus, metro, total");
            continue;
        }
        row.bus = numbers[0];
        row.metro = numbers[1];
        row.total = numbers[2];
        check.rows.push_back(row);
        const struct {
            const Lines& lines;
            const char* name;
            long long expected;
            const char* what;
        } sides[] = {{b, busName, row.bus, "bus"}, {m, metroName, row.metro, "metro"}};
        for (const auto& side : sides) {
            if (i >= side.lines.lines.size()) continue;
            std::string date;
            long long value = 0;
            if (!parseRow(side.lines.lines[i], 2, date, &value))
                check.problems.push_back(where(side.name, i) + " is not date, " + side.what);
            else if (date != row.date || value != side.expected)
                check.problems.push_back(where(side.name, i) + " says " + date + " " + std::to_string(value) +
                                         ", but " + where(accountName, i) + " says " + row.date + " " +
                                         std::to_string(side.expected));
        }
    }
    return check;
}

// Totals only the parsed rows, so lines reported as malformed add nothing.
Sums sumRows(const std::vector<LedgerRow>& rows) {
    Sums sums;
    for (const LedgerRow& r : rows) {
        sums.total += r.total;
        sums.busShare += r.bus;
        sums.metroShare += r.metro;
    }
    return sums;
}

std::string lastLines(const std::string& content, std::size_t count, std::size_t& lines) {
    std::size_t start = content.size();
    lines = 0;
    // From the end: a last line with no line feed counts as a line.
    std::size_t end = content.empty() || content.back() == '\n' ? content.size() : content.size() + 1;
    while (lines < count && start > 0) {
        // `end - 2` skips the feed that ends the current line, so rfind finds the feed before it.
        std::size_t feed = end >= 2 ? content.rfind('\n', end - 2) : std::string::npos;
        start = feed == std::string::npos ? 0 : feed + 1;
        end = start;
        ++lines;
    }
    std::string out = content.substr(start);
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

namespace {

constexpr std::size_t logLinesShown = 10;

// Shows the log's last ten lines under a heading, or a notice when the log is empty or missing. A
// missing log is not an error.
int showLog(const std::string& dir) {
    std::string path = exchangeFile(dir, logName), content;
    if (!readAll(path, content)) return peerError(peerFailed, peerReadFailed, path.c_str(), std::strerror(errno));
    std::size_t lines = 0;
    std::string last = lastLines(content, logLinesShown, lines);
    if (lines == 0)
        std::printf(peerLogNone, logName);
    else
        std::printf(peerLogHead, logName);
    std::fwrite(last.data(), 1, last.size(), stdout);
    return peerOk;
}

}  // namespace

int peerLedgers(const std::string& dir, const Args& args) {
    // Accepts --log only as the sole argument.
    bool log = !args.empty() && args[0] == "--log";
    if (args.size() > (log ? 1u : 0u)) return peerError(peerBadInput, peerTooMany, "ledgers", args.back().c_str());
    std::string content[3];
    const char* paths[] = {accountName, busAccountName, metroAccountName};
    for (int i = 0; i < 3; ++i) {
        std::string path = exchangeFile(dir, paths[i]);
        // Reads a missing ledger as empty; only a real read error stops the command.
        if (!readAll(path, content[i]))
            return peerError(peerFailed, peerReadFailed, path.c_str(), std::strerror(errno));
    }
    LedgerCheck check = checkLedgers(content[0], content[1], content[2]);
    // When all three ledgers are empty, prints only a notice and succeeds.
    if (check.rows.empty() && check.problems.empty()) {
        std::fputs(peerNoLedgers, stdout);
        return log ? showLog(dir) : peerOk;
    }
    std::printf(peerTableHead, "#", "date", "bus", "metro", "total");
    for (std::size_t i = 0; i < check.rows.size(); ++i) {
        const LedgerRow& r = check.rows[i];
        std::printf(peerTableRow, i + 1, r.date.c_str(), r.bus, r.metro, r.total);
    }
    Sums sums = sumRows(check.rows);
    std::printf(peerTableSum, "sum", "", static_cast<long long>(sums.busShare), static_cast<long long>(sums.metroShare),
                static_cast<long long>(sums.total));
    for (const std::string& problem : check.problems) std::printf(peerDisagree, problem.c_str());
    if (check.problems.empty()) std::fputs(peerAgree, stdout);
    // A failing log read turns the result into failure even when the ledgers agree.
    if (log && showLog(dir) != peerOk) return peerFailed;
    // Any disagreement or malformed line makes the exit status a failure.
    return check.problems.empty() ? peerOk : peerFailed;
}

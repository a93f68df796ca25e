// The small commands: init, date, tap, request, wait, and their helpers.
#include "exchange/exchange.h"
#include "exchange/io.h"
#include "exchange/tokens.h"
#include "exchange/serving.h"
#include "peer/peer.h"
#include "text/peer.h"

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sys/file.h>
#include <thread>

namespace fs = std::filesystem;

// Writes "fare-peer: ", the formatted message and a line feed to standard error, then hands back
// `status` unchanged, so a caller can report and exit in a single return statement.
int peerError(int status, const char* format, ...) {
    std::fputs("fare-peer: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
    return status;
}

std::string exchangeFile(const std::string& dir, const char* name) {
    return dir + "/" + name;
}

// Gives the local calendar date as eight digits: year, month, day. The 16-byte buffer leaves room
// beyond those eight and the terminator.
std::string today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char text[16];
    std::strftime(text, sizeof text, "%Y%m%d", &local);
    return text;
}

// Accepts text of 1 to `room` bytes that has no white space and no NUL byte, so it stays one field
// in a space-separated record. An empty string is refused.
bool isToken(const std::string& text, std::size_t room) {
    if (text.empty() || text.size() > room) return false;
    for (unsigned char c : text)
        if (isWhiteSpace(c) || c == '\0') return false;
    return true;
}

// Reads a whole signed base-10 number. The first-character test refuses leading space and "+", the
// end check refuses trailing bytes, and errno catches values out of range. Twenty bytes is the
// length of the smallest 64-bit value with its minus sign. On failure `value` is left as it was.
bool parseWhole(const std::string& text, std::int64_t& value) {
    if (text.empty() || text.size() > 20) return false;
    errno = 0;
    char* end = nullptr;
    long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || !(isDigit(text[0]) || text[0] == '-')) return false;
    value = parsed;
    return true;
}

bool appendRecords(const std::string& path, const char* data, std::size_t size) {
    int fd = openFile(AT_FDCWD, path.c_str(), O_WRONLY | O_APPEND | O_CREAT);
    if (fd < 0) return false;
    // One write is one record whatever else happens; the exclusive lock is
    // the one that keeps apart peers that write a record in several writes,
    // and is held for nothing longer than the write.
    bool locked = ::flock(fd, LOCK_EX) == 0;
    bool written = writeAll(fd, data, size);
    if (locked) ::flock(fd, LOCK_UN);
    // Returns false when either the write or the close fails, so an error that only shows at close
    // is still reported.
    return closeFile(fd) && written;
}

namespace {

int writeFailed(const std::string& path) {
    return peerError(peerFailed, peerWriteFailed, path.c_str(), std::strerror(errno));
}

// Creates a file with `content` unless it exists: init never overwrites
// ledgers or records already there.
bool createMissing(const std::string& path, const std::string& content) {
    // Uses symlink_status rather than status, so a link, even one that points nowhere, counts as
    // present and is left alone instead of being written through.
    if (fs::exists(fs::symlink_status(path))) return true;
    return writeWholeFile(AT_FDCWD, path.c_str(), content);
}

// Returns at most the first 64 bytes from one read, or an empty string when the file cannot be
// opened or is empty. Callers compare the result exactly, so "1\n" does not equal "1".
std::string readSmall(const std::string& path) {
    int fd = openFile(AT_FDCWD, path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    char buffer[64];
    ssize_t n = readSome(fd, buffer, sizeof buffer);
    closeFile(fd);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string{};
}

// Streams the whole file and returns its final line without the line feed. "a\nb\n" gives "b", and
// an empty or unopenable file gives "".
std::string lastLine(const std::string& path) {
    int fd = openFile(AT_FDCWD, path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    std::string content;
    char buffer[65536];
    ssize_t n;
    while ((n = readSome(fd, buffer, sizeof buffer)) > 0) {
        content.append(buffer, static_cast<std::size_t>(n));
        // Only the end matters; keep memory flat for long ledgers.
        if (content.size() > (1 << 20)) content.erase(0, content.size() - 4096);
    }
    closeFile(fd);
    if (!content.empty() && content.back() == '\n') content.pop_back();
    std::size_t start = content.rfind('\n');
    return start == std::string::npos ? content : content.substr(start + 1);
}

}  // namespace

int peerInit(const std::string& self, const Args& args) {
    if (args.empty()) return peerError(peerBadInput, peerMissing, "init", "DIR");
    if (args.size() > 1) return peerError(peerBadInput, peerTooMany, "init", args[1].c_str());
    const std::string& dir = args[0];
    std::error_code error;
    // Makes the exchange directory and its run/settle subdirectory in one call. Directories that
    // already exist are not an error.
    fs::create_directories(dir + "/run/settle", error);
    if (error) return peerError(peerBadInput, peerBadDir, dir.c_str(), error.message().c_str());
    // Sets the starting contents: the timeName file gets today's date and a line feed, the
    // accumulated records start empty, and the trigger starts at "0".
    const struct {
        const char* path;
        std::string content;
    } files[] = {
        {timeName, today() + "\n"},
        {accumulatedName, ""},
        {triggerName, "0"},
    };
    for (const auto& f : files) {
        std::string path = exchangeFile(dir, f.path);
        if (!createMissing(path, f.content)) return writeFailed(path);
    }
    // The printed text names the directory by its absolute path. lexically_normal keeps a trailing
    // separator, as in "/srv/ex/", and this step drops it, while a bare "/" is kept.
    std::string absolute = fs::absolute(dir).lexically_normal().string();
    if (absolute.size() > 1 && absolute.back() == '/') absolute.pop_back();
    // Builds the paths of the two programs from `self` and fills them into the printed
    // instructions.
    std::string settle = self + "/fare-settle";
    std::string peer = self + "/fare-peer";
    std::printf(peerInitDone, absolute.c_str(), absolute.c_str(), settle.c_str(), peer.c_str(),
                absolute.c_str(), peer.c_str(), absolute.c_str());
    return peerOk;
}

int peerDate(const std::string& dir, const Args& args) {
    if (args.size() > 1) return peerError(peerBadInput, peerTooMany, "date", args[1].c_str());
    // With no argument the date is today's. A given date is only checked as a token of up to eight
    // bytes.
    std::string date = args.empty() ? today() : args[0];
    // Longer dates would be cut to 8 bytes in every ledger line.
    if (!isToken(date, 8)) return peerError(peerBadInput, peerBadToken, "date", "TEXT", date.c_str(), 8);
    std::string path = exchangeFile(dir, timeName);
    if (!writeWholeFile(AT_FDCWD, path.c_str(), date + "\n")) return writeFailed(path);
    std::printf(peerDateDone, date.c_str());
    return peerOk;
}

int peerTap(const std::string& dir, const Args& args) {
    // Takes CARRIER AMOUNT [CARD]. With fewer than two arguments the message names what is
    // missing; the card defaults to C000001.
    if (args.size() < 2) return peerError(peerBadInput, peerMissing, "tap", args.empty() ? "CARRIER and AMOUNT" : "AMOUNT");
    if (args.size() > 3) return peerError(peerBadInput, peerTooMany, "tap", args[3].c_str());
    const std::string& carrier = args[0];
    std::int64_t amount = 0;
    std::string card = args.size() > 2 ? args[2] : "C000001";
    // Takes each token's limit from the record field table: the carrier from entry 1 and the card
    // from entry 4. So tap never writes a field wider than that table's width for it.
    const std::size_t carrierRoom = fareFields[1].whole, cardRoom = fareFields[4].whole;
    if (!isToken(carrier, carrierRoom))
        return peerError(peerBadInput, peerBadToken, "tap", "CARRIER", carrier.c_str(), static_cast<int>(carrierRoom));
    if (!parseWhole(args[1], amount))
        return peerError(peerBadInput, peerNotNumber, "tap", "AMOUNT", args[1].c_str(), "");
    if (!isToken(card, cardRoom))
        return peerError(peerBadInput, peerBadToken, "tap", "CARD", card.c_str(), static_cast<int>(cardRoom));

    // Makes the record id from the local date and minute, YYYYMMDDHHMM, so taps within the same
    // minute share an id.
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    char id[16];
    std::strftime(id, sizeof id, "%Y%m%d%H%M", &local);
    // Lays out the record as id, carrier, the fixed stop code 0001, amount and card, with single
    // spaces between them. A tap of 120 on BUS gives "YYYYMMDDHHMM BUS 0001 120 C000001".
    std::string record = std::string(id) + " " + carrier + " 0001 " + std::to_string(amount) + " " + card + "\n";
    std::string path = exchangeFile(dir, accumulatedName);
    if (!appendRecords(path, record.data(), record.size())) return writeFailed(path);
    std::printf(peerTapDone, record.c_str());
    // Keeps the record either way. Only a carrier that is neither the bus nor the metro name gets
    // an extra notice.
    if (carrier != busCarrier && carrier != metroCarrier) std::printf(peerTapUnknown, carrier.c_str());
    return peerOk;
}

int peerRequest(const std::string& dir, const Args& args) {
    if (!args.empty()) return peerError(peerBadInput, peerTooMany, "request", args[0].c_str());
    // The success flag is set back first, so that a wait that follows sees
    // this settlement's "1" and not an older one.
    std::string success = exchangeFile(dir, successName);
    if (fs::exists(fs::symlink_status(success)) && !writeWholeFile(AT_FDCWD, success.c_str(), "0"))
        return writeFailed(success);
    std::string trigger = exchangeFile(dir, triggerName);
    // Writing "1" to the trigger is the request itself. The command returns at once and does not
    // wait for the settlement.
    if (!writeWholeFile(AT_FDCWD, trigger.c_str(), "1")) return writeFailed(trigger);
    std::fputs(peerRequested, stdout);
    return peerOk;
}

int peerWait(const std::string& dir, const Args& args) {
    // Waits 60 seconds by default. Options come in "--timeout SECONDS" pairs, and the last pair
    // given wins.
    std::int64_t timeout = 60;
    for (std::size_t i = 0; i < args.size(); i += 2) {
        if (args[i] != "--timeout") return peerError(peerBadInput, peerUnknownOption, "wait", args[i].c_str());
        if (i + 1 >= args.size()) return peerError(peerBadInput, peerMissing, "wait", "SECONDS after --timeout");
        if (!parseWhole(args[i + 1], timeout) || timeout < 0)
            return peerError(peerBadInput, peerNotNumber, "wait", "SECONDS", args[i + 1].c_str(), " of 0 or more");
    }
    std::string success = exchangeFile(dir, successName);
    // Uses a steady clock, so wall-clock changes neither shorten nor stretch the wait. With
    // --timeout 0 the flag is read once, and the command fails at once if it is not "1".
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout);
    while (readSmall(success) != "1") {
        if (std::chrono::steady_clock::now() >= deadline) {
            // On timeout, puts the trigger's current content and the directory into the message.
            std::string trigger = readSmall(exchangeFile(dir, triggerName));
            return peerError(peerFailed, peerTimedOut, std::to_string(timeout).c_str(), trigger.c_str(),
                             dir.c_str());
        }
        // Polls every 20 ms until the flag reads exactly "1".
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Setting the flag back to "0" uses up this settlement's "1", so the next wait needs a new
    // settlement.
    if (!writeWholeFile(AT_FDCWD, success.c_str(), "0")) return writeFailed(success);
    std::fputs(peerSettled, stdout);
    // Prints the final line of each of the three ledgers, or a notice for a ledger that is empty
    // or cannot be read.
    for (const char* ledger : {accountName, busAccountName, metroAccountName}) {
        std::string line = lastLine(exchangeFile(dir, ledger));
        if (line.empty())
            std::printf(peerLedgerEmpty, ledger);
        else
            std::printf(peerLedgerLine, ledger, line.c_str());
    }
    return peerOk;
}

int peerStatus(const std::string& dir, const Args& args) {
    if (!args.empty()) return peerError(peerBadInput, peerTooMany, "status", args[0].c_str());
    // exchangeServed sorts the directory into Served, Free or Unknown, and each prints its own
    // line. Only Served ends in success.
    Serving serving = exchangeServed(dir.c_str());
    if (serving == Serving::Served) std::printf(peerStatusServed, dir.c_str());
    if (serving == Serving::Free) std::printf(peerStatusFree, dir.c_str());
    if (serving == Serving::Unknown) std::printf(peerStatusUnknown, dir.c_str());
    // The flag files as they are, unprintable bytes escaped.
    for (const char* path : {triggerName, successName}) {
        std::string name = exchangeFile(dir, path);
        // Shows a present file quoted, using its first 64 bytes. Bytes outside printable ASCII
        // become \xNN, so "1\n" shows as '1\x0a'.
        std::string shown = fs::exists(name) ? "'" : peerStatusMissing;
        if (fs::exists(name)) {
            for (char c : readSmall(name)) {
                char escaped[8];
                auto u = static_cast<unsigned char>(c);
                std::snprintf(escaped, sizeof escaped, u >= 0x20 && u < 0x7f ? "%c" : "\\x%02x", u);
                shown += escaped;
            }
            shown += "'";
        }
        std::printf(peerStatusFile, path, shown.c_str());
    }
    // Closes the report with the account ledger's last line, or a notice when it has none.
    std::string last = lastLine(exchangeFile(dir, accountName));
    std::printf(peerStatusFile, accountName, last.empty() ? peerStatusNoLine : last.c_str());
    return serving == Serving::Served ? peerOk : peerFailed;
}

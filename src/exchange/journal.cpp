#include "exchange/journal.h"

#include "exchange/io.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Ten lines; the version is in the first, so that a journal written by
// another version of this program is recognised as one:
//   fare-settle journal 3
//   phase recording|removed
//   exchange INODE BORN_S BORN_NS
//   ledger NAME INODE BORN_S BORN_NS SIZE LINE_HEX      (three times)
//   records INODE BORN_S BORN_NS SETTLED_BYTES OPEN COLLAPSE_FROM TAIL
//   trigger INODE BORN_S BORN_NS
//   success INODE BORN_S BORN_NS
//   end
// An empty hex text is written "-". The earlier version's journal (2) has
// nine lines, a "settled" line in place of the trigger's and its own
// phases; it is read into the same form.
constexpr char journalHeader[] = "fare-settle journal 3";
constexpr char oldJournalHeader[] = "fare-settle journal 2";
constexpr const char* phaseNames[] = {"recording", "removed"};
constexpr const char* oldPhaseNames[] = {"appending", "recorded", "removing", "punched"};
constexpr std::size_t journalRoom = 4096;

void putHex(std::string& out, const char* data, std::size_t size) {
    constexpr char digits[] = "0123456789abcdef";
    if (size == 0) out += '-';
    for (std::size_t i = 0; i < size; ++i) {
        out += digits[static_cast<unsigned char>(data[i]) >> 4];
        out += digits[static_cast<unsigned char>(data[i]) & 15];
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Fills `data` with exactly `room` or fewer bytes; false on anything else.
bool getHex(const char* text, char* data, std::size_t room, std::size_t& size) {
    if (std::strcmp(text, "-") == 0) {
        size = 0;
        return true;
    }
    std::size_t n = std::strlen(text);
    if (n % 2 != 0 || n / 2 > room) return false;
    for (std::size_t i = 0; i < n / 2; ++i) {
        int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        data[i] = static_cast<char>(hi * 16 + lo);
    }
    size = n / 2;
    return true;
}

void putIdentity(std::string& out, const FileIdentity& id) {
    char text[80];
    std::snprintf(text, sizeof text, " %" PRIu64 " %" PRId64 " %" PRIu32, id.inode, id.bornSeconds,
                  id.bornNanoseconds);
    out += text;
}

int nameIndex(const char* name, const char* const* names, int count) {
    for (int i = 0; i < count; ++i)
        if (std::strcmp(name, names[i]) == 0) return i;
    return -1;
}

// Splits `text` into its lines, in place; false unless there are exactly
// `count`, each ended by a line feed.
bool splitLines(char* text, std::size_t size, char** lines, int count) {
    int n = 0;
    char* start = text;
    for (std::size_t i = 0; i < size; ++i) {
        if (text[i] != '\n') continue;
        if (n == count) return false;
        text[i] = '\0';
        lines[n++] = start;
        start = text + i + 1;
    }
    return n == count && start == text + size;
}

// A line "KEY INODE BORN_S BORN_NS", and what follows it in `rest`.
bool getIdentity(const char* line, const char* key, FileIdentity& id, int& used) {
    std::string format = std::string(key) + " %" SCNu64 " %" SCNd64 " %" SCNu32 "%n";
    used = 0;
    return std::sscanf(line, format.c_str(), &id.inode, &id.bornSeconds, &id.bornNanoseconds, &used) == 3 &&
           used > 0;
}

bool getLedger(const char* text, int i, JournalLedger& l) {
    char word[32] = {}, hex[2 * ledgerLineRoom + 2] = {}, extra;
    return std::sscanf(text, "ledger %31s %" SCNu64 " %" SCNd64 " %" SCNu32 " %" SCNd64 " %193s%c", word,
                       &l.file.inode, &l.file.bornSeconds, &l.file.bornNanoseconds, &l.size, hex, &extra) == 6 &&
           std::strcmp(word, ledgerNames[i]) == 0 && getHex(hex, l.line, ledgerLineRoom, l.lineLength);
}

bool parseJournal(char* text, std::size_t size, Journal& journal) {
    char* lines[10];
    bool old = std::strncmp(text, oldJournalHeader, sizeof oldJournalHeader - 1) == 0;
    int count = old ? 9 : 10;
    if (!splitLines(text, size, lines, count) || std::strcmp(lines[count - 1], "end") != 0) return false;
    if (std::strcmp(lines[0], old ? oldJournalHeader : journalHeader) != 0) return false;
    journal = Journal{};
    char word[32] = {}, extra;
    int used = 0;
    if (std::sscanf(lines[1], "phase %31s%c", word, &extra) != 1) return false;
    int phase = old ? nameIndex(word, oldPhaseNames, 4) : nameIndex(word, phaseNames, 2);
    if (phase < 0) return false;
    if (!getIdentity(lines[2], "exchange", journal.exchange, used) || lines[2][used] != '\0') return false;
    for (int i = 0; i < 3; ++i)
        if (!getLedger(lines[3 + i], i, journal.ledgers[i])) return false;
    int open = 0;
    if (!old) {
        journal.phase = static_cast<JournalPhase>(phase);
        // The settled tail came later: a journal without it is read as not
        // knowing it.
        char tail[2 * sizeof journal.settled.tail + 2] = "-";
        int fields = getIdentity(lines[6], "records", journal.records, used)
                         ? std::sscanf(lines[6] + used, " %" SCNd64 " %d %" SCNd64 " %65s%c", &journal.settled.bytes,
                                       &open, &journal.collapseFrom, tail, &extra)
                         : 0;
        if ((fields != 3 && fields != 4) || (open != 0 && open != 1) ||
            !getHex(tail, journal.settled.tail, sizeof journal.settled.tail, journal.settled.tailLength))
            return false;
        journal.settled.openToken = open == 1;
        return getIdentity(lines[7], "trigger", journal.trigger, used) && lines[7][used] == '\0' &&
               getIdentity(lines[8], "success", journal.success, used) && lines[8][used] == '\0';
    }
    // The earlier version: lines appended or not, then a removal by a cut
    // or a punch, then a collapse. It knew the file it removed from only
    // once the removal began; before that, the file there now is taken.
    journal.anyTrigger = true;
    if (std::sscanf(lines[6], "settled %" SCNd64 " %*u %*s%c", &journal.settled.bytes, &extra) != 1) return false;
    if (!getIdentity(lines[7], "records", journal.records, used) ||
        std::sscanf(lines[7] + used, " %31s %" SCNd64 "%c", word, &journal.collapseFrom, &extra) != 2)
        return false;
    journal.phase = phase == 3 ? JournalPhase::Removed : JournalPhase::Recording;
    if (phase < 2) journal.records = FileIdentity{};
    if (phase < 3) journal.collapseFrom = -1;
    return true;
}

}  // namespace

bool writeJournal(Exchange& exchange, const Journal& journal) {
    std::string text = journalHeader;
    text += "\nphase ";
    text += phaseNames[static_cast<int>(journal.phase)];
    text += "\nexchange";
    putIdentity(text, journal.exchange);
    for (int i = 0; i < 3; ++i) {
        const JournalLedger& l = journal.ledgers[i];
        text += "\nledger ";
        text += ledgerNames[i];
        putIdentity(text, l.file);
        text += ' ' + std::to_string(l.size) + ' ';
        putHex(text, l.line, std::min(l.lineLength, ledgerLineRoom));
    }
    text += "\nrecords";
    putIdentity(text, journal.records);
    text += ' ' + std::to_string(journal.settled.bytes) + (journal.settled.openToken ? " 1 " : " 0 ") +
            std::to_string(journal.collapseFrom) + ' ';
    putHex(text, journal.settled.tail, std::min(journal.settled.tailLength, sizeof journal.settled.tail));
    text += "\ntrigger";
    putIdentity(text, journal.trigger);
    text += "\nsuccess";
    putIdentity(text, journal.success);
    text += "\nend\n";
    return replaceFile(exchange, journalName, journalNewName, text);
}

bool removeJournal(Exchange& exchange, int dir, const char* name) {
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return failed(exchange, "unlink", name);
    return syncDirectory(dir) || failed(exchange, "fsync", dir == AT_FDCWD ? "." : exchangeDirPath);
}

JournalFound readJournal(int dir, const char* name, Journal& journal) {
    int fd = openFile(dir, name, O_RDONLY);
    if (fd < 0) return errno == ENOENT ? JournalFound::None : JournalFound::Unknown;
    char text[journalRoom + 1] = {};
    std::size_t size = 0;
    ssize_t n;
    while (size < journalRoom && (n = readSome(fd, text + size, journalRoom - size)) > 0)
        size += static_cast<std::size_t>(n);
    closeFile(fd);
    return parseJournal(text, size, journal) ? JournalFound::Ours : JournalFound::Unknown;
}

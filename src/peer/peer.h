// fare-peer plays the peer processes of the exchange directory: it writes
// the date and fare records, requests settlements, waits for them and
// reads the ledgers, checks a record file and shows or resolves a held
// settlement. It uses the same file formats a real peer must, and the
// settlement program's own code for what it shares with it (file names,
// checked I/O, the reader, the fare table, the journal and the ledgers'
// states), so that what it shows is what the program does.
#pragma once

#include "apportion/apportion.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

using Args = std::vector<std::string>;

// Exit statuses.
inline constexpr int peerOk = 0;
inline constexpr int peerFailed = 1;
inline constexpr int peerBadInput = 2;

// Prints "fare-peer: <message>" on standard error and returns `status`.
int peerError(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

std::string exchangeFile(const std::string& dir, const char* name);
std::string today();
// Whether `text` is one token of 1 to `room` bytes.
bool isToken(const std::string& text, std::size_t room);
bool parseWhole(const std::string& text, std::int64_t& value);
// Appends whole records in one write(2), under the appenders' exclusive
// lock, so that a peer writing a record in several writes is never mixed in.
bool appendRecords(const std::string& path, const char* data, std::size_t size);

int peerInit(const std::string& self, const Args& args);
int peerDate(const std::string& dir, const Args& args);
int peerTap(const std::string& dir, const Args& args);
int peerGenerate(const std::string& dir, const Args& args);
int peerRequest(const std::string& dir, const Args& args);
int peerWait(const std::string& dir, const Args& args);
int peerLedgers(const std::string& dir, const Args& args);
int peerCheck(const std::string& dir, const Args& args);
int peerStatus(const std::string& dir, const Args& args);
int peerPending(const std::string& dir, const Args& args);

enum class FareMix { Table, Any };

// Appends `count` records to `out`, each a whole line, drawn from `random`,
// and adds them to `sums` by the fare table.
void generateRecords(std::mt19937_64& random, FareMix mix, long long first, long long count,
                     const std::string& date, std::string& out, Sums& sums);

// One settlement as the three ledgers recorded it, and what disagrees.
struct LedgerRow {
    std::string date;
    long long bus;
    long long metro;
    long long total;
};
struct LedgerCheck {
    std::vector<LedgerRow> rows;
    std::vector<std::string> problems;
};
LedgerCheck checkLedgers(const std::string& account, const std::string& bus,
                         const std::string& metro);
// The sums of the rows, as the table's last line shows them.
Sums sumRows(const std::vector<LedgerRow>& rows);

// The last `count` lines of the settlement log's `content`, each ended by
// a line feed (a line cut short gets one), and how many there are.
std::string lastLines(const std::string& content, std::size_t count, std::size_t& lines);

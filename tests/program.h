// Running the real fare-settle and fare-peer in a test's exchange
// directories, and counting the money they settled.
#pragma once

#include "support.h"

#include <csignal>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct Program {
    pid_t pid;
    std::string out;  // standard output, captured to a file
    std::string err;
    long peakKiB;     // its peak resident memory, once it has ended
    bool prefixed;    // started behind strace
};

// Starts fare-settle in `dir`'s working directory, its output files
// emptied first, behind `prefix` (strace and its options) when given, with
// TERM set to `term` or unset (so that "clear" prints nothing), and with
// `arguments` after its name; `test` ends it if it is left running.
Program startProgram(ExchangeTest& test, const ExchangeDir& dir, const std::vector<std::string>& prefix = {},
                     const char* term = nullptr, const std::vector<std::string>& arguments = {});
std::string outputOf(const Program& program);
// Sends `signal` to the program (and strace in front of it), checks that
// it ended by that signal cleanly within 20 s, and returns the wait status.
// A program already waited for is left alone: -1.
int stopProgram(Program& program, int signal = SIGTERM);
// Waits for the program to end; -1, with it still running, if it has not
// within `seconds`, and for a program already waited for.
int waitExit(Program& program, double seconds);

// The ledgers each with an older line, the date 20261209, `records` and
// `trigger`, and nothing an earlier settlement in `dir` left, a journal
// above all: one directory serves settlements one after another.
inline const std::string oldAccount = "20261208\t1\t2\t3\n";
inline const std::string oldBus = "20261208\t1\n";
inline const std::string oldMetro = "20261208\t2\n";
void prepareExchange(const ExchangeDir& dir, const std::string& records, const std::string& trigger = "1");
// Every file a settlement may touch, in hex, for a failure message or to
// tell whether any changed.
std::string exchangeFiles(const ExchangeDir& dir);
// Nothing left to do: no journal, no request standing, the idle screen on
// standard output.
bool atRest(const ExchangeDir& dir);
// Writes 1 into the trigger file, as a peer does, with the success file 0.
void requestSettlement(const ExchangeDir& dir);
// The request answered: trigger 0, success 1, no journal left, neither in
// the exchange directory nor one of an earlier version in the working one.
bool handedBack(const ExchangeDir& dir);

// Runs fare-peer to its end in the test's working directory.
struct PeerRun {
    int status;  // exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
    long peakKiB;  // its peak resident memory
};
// `as`: another user to run it as (the tests run as root), 0 for root.
PeerRun runPeer(const ExchangeTest& test, const std::vector<std::string>& args, uid_t as = 0);

// Money as the tests count it: the program's three sums, how many records
// or ledger lines they came from, and what is wrong where they were read.
struct Money : Sums {
    long long count = 0;
    std::string fault;  // empty when the ledgers are whole and agree
};
Money plus(Money a, const Money& b);
bool sameSums(const Sums& a, const Sums& b);
// "total (bus b, metro m)", for failure messages.
std::string sumsText(const Sums& sums);
// What `fare-peer generate --print-sums` printed.
Money peerSums(const std::string& out);
// Every ledger line summed, read as fare-peer ledgers reads them; a torn
// line or ledgers that disagree line by line are a fault.
Money ledgerMoney(const ExchangeDir& dir);
// The amounts and shares of the whole records left in Accumulated.txt.
Money moneyLeft(const ExchangeDir& dir);
// One record, by the tests' own fare table (oracleShares).
Money fare(std::string_view mode, long long amount);

// What a shell command prints on standard output.
std::string commandOutput(const std::string& command);

bool waitUntil(const std::function<bool()>& ready, double seconds = 20);
std::size_t countOf(std::string_view haystack, std::string_view needle);
// The lines of a program's standard error that it wrote itself, each with
// its line feed: what other programs it ran (clear) said is left out.
std::string ownLines(const std::string& err);
// Whether `out` is `unit` repeated a whole number of times, at least once.
::testing::AssertionResult repeats(std::string_view out, std::string_view unit);

// The report a settlement prints, byte for byte.
std::string reportBytes(long long total, long long bus, long long metro);

// One request of two records, a bus 1650 and a metro 300, dated 20261209,
// and what its settlement records: the line of Account.txt.
inline const std::string twoRecords = "c1 BUS t 1650 k\nc2 METRO t 300 k\n";
inline const std::string twoRecordsLine = "20261209\t809\t1141\t1950\n";
void requestTwoRecords(const ExchangeTest& test);
// Each ledger holds that settlement exactly once, the records are gone and
// the request is handed back.
void expectSettledOnce(const ExchangeTest& test);

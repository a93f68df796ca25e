// Helpers shared by the tests: a fresh exchange directory per test, exact
// file contents, and byte comparisons that show hex when they differ.
#pragma once

#include "apportion/apportion.h"
#include "exchange/exchange.h"
#include "exchange/identity.h"
#include "exchange/io.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// An exchange directory, the program's working directory two levels below
// it (where its "../../" paths land in the exchange directory), and the
// files its standard output and error go to beside it. Made from absolute
// paths alone, so that tests can keep several side by side and start the
// program in each from threads.
struct ExchangeDir {
    std::string root;  // <base>/exchange
    std::string work;  // <base>/exchange/run/settle
    std::string out;   // <base>/stdout
    std::string err;   // <base>/stderr
};
// Whatever an earlier one under `base` left is removed first.
ExchangeDir makeExchangeDir(const std::string& base);
// A descriptor of the exchange directory from the working directory, for
// helpers that have no ExchangeDir at hand; the caller closes it.
int openExchangeDir();

std::string exchangePath(const ExchangeDir& dir, std::string_view name);
void writeFile(const std::string& path, std::string_view bytes);
void appendFile(const std::string& path, std::string_view bytes);
// The whole content, or "<missing>" when the file does not exist.
std::string readFile(const std::string& path);
bool fileExists(const std::string& path);

// How many bytes at the front of a record file are dead: the NUL bytes
// and white space a removal leaves before what is still to be settled.
std::size_t deadPrefix(std::string_view bytes);

// The fare table written apart from the program's, as the tests' oracle:
// what a record of this carrier and amount gives the bus and the metro
// operator. Written as rules rather than a table, so that a mistake in
// the program's table or its lookup shows against it.
struct OracleShares {
    long long bus = 0;
    long long metro = 0;
};
OracleShares oracleShares(std::string_view mode, long long amount);

// `text` and a line feed, as the program prints a line.
std::string line(std::string_view text);

std::string hex(std::string_view bytes);
::testing::AssertionResult sameBytes(std::string_view actual, std::string_view expected);

// Everything a test needs to write to the console through printText and
// friends is captured from file descriptor 1 while this is alive.
struct StdoutCapture {
    int saved;
    std::string path;
};
StdoutCapture startCapture();
std::string endCapture(StdoutCapture& capture);

// Accumulated.txt read as a cycle reads it: opened, then, when settling,
// read block by block with each block divided; what it printed is kept.
// `continued`: the file begins with the rest of a token settled before.
struct CycleRead {
    std::int64_t count = 0;  // whole records read
    Sums sums{};
    std::int64_t undivided = 0;  // records counted that the fare table left undivided
    SettledBytes settled{};
    FileIdentity file{};
    std::string out;
};
CycleRead readAsACycle(bool settling = true, bool continued = false);

// What the code under test leaves open shows here as one more.
std::size_t openDescriptors();

// A test with an exchange directory of its own in a fresh temporary
// directory, entered: the program's code run in the test process finds it
// as "../../" as the program does. What the test started and left running
// is killed when it ends, passed or failed.
class ExchangeTest : public ::testing::Test {
public:
    void SetUp() override;
    void TearDown() override;
    std::string path(std::string_view name) const { return exchangePath(dir, name); }
    std::string temp;      // removed, with all in it, when the test ends
    std::string previous;  // the working directory before the test
    ExchangeDir dir;       // made in `temp`
    int dirFd = -1;        // the exchange directory, open, as a settler holds it
    Exchange exchange{};   // the same, as the settler's steps take it
    std::mutex lock;       // for the test's threads, which may start programs
    std::vector<pid_t> running;
};

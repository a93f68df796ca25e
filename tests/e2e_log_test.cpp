// The settlement log, Settlement.log, as the real program writes it: its
// time matched by shape, every other field exact.
#include "program.h"
#include "text/text.h"

#include <csignal>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

namespace {

using Log = ExchangeTest;

std::vector<std::string> logLines(const ExchangeTest& test) {
    std::string content = readFile(test.path("Settlement.log"));
    std::vector<std::string> lines;
    if (content == "<missing>") return lines;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        end = end == std::string::npos ? content.size() : end + 1;
        lines.push_back(content.substr(start, end - start));
        start = end;
    }
    return lines;
}

// The line's local time with its zone, then the rest; the time only by
// its shape.
::testing::AssertionResult afterTheTime(const std::string& line, std::string& rest) {
    static const std::regex time("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}[+-][0-9]{4}\t");
    std::smatch match;
    if (!std::regex_search(line, match, time)) return ::testing::AssertionFailure() << "no time: " << hex(line);
    rest = match.suffix();
    return ::testing::AssertionSuccess();
}

// A settlement's line with `fields` exact up to its milliseconds, which
// must be a number of at least `leastMs`, and the settler's directory.
void expectSettlementLine(const std::string& line, const std::string& fields, long leastMs) {
    std::string rest;
    ASSERT_TRUE(afterTheTime(line, rest));
    ASSERT_TRUE(sameBytes(rest.substr(0, fields.size()), fields));
    std::string tail = rest.substr(fields.size());
    std::string dir = std::filesystem::current_path().string();
    std::size_t tab = tail.find('\t');
    ASSERT_NE(tab, std::string::npos) << hex(tail);
    std::string ms = tail.substr(0, tab);
    ASSERT_TRUE(!ms.empty() && ms.find_first_not_of("0123456789") == std::string::npos) << hex(tail);
    EXPECT_GE(std::stol(ms), leastMs);
    EXPECT_TRUE(sameBytes(tail.substr(tab), "\t" + dir + "\n"));
}

void expectHoldLine(const std::string& line, const std::string& event, const std::string& failure) {
    std::string rest;
    ASSERT_TRUE(afterTheTime(line, rest));
    EXPECT_TRUE(sameBytes(rest, event + "\t" + failure + "\t" + std::filesystem::current_path().string() + "\n"));
}

}  // namespace

TEST_F(Log, ASettlementIsLoggedWithItsRecordsBytesSumsAndUndividedPart) {
    std::string records = twoRecords + "c3 TAXI t 800 k\n";
    requestTwoRecords(*this);
    writeFile(path("Accumulated.txt"), records);
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir) && !logLines(*this).empty(); }));
    stopProgram(program);
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), "20261209\t809\t1141\t2750\n"));
    std::vector<std::string> lines = logLines(*this);
    ASSERT_EQ(lines.size(), 1u);
    // Three records in all their bytes; the taxi's 800 left undivided. The
    // report's pause alone takes three seconds.
    expectSettlementLine(lines[0],
                         "settled\t20261209\t3\t" + std::to_string(records.size()) + "\t2750\t809\t1141\t800\t1\t",
                         3000);

    // fare-peer shows it under the ledgers when asked.
    PeerRun ledgers = runPeer(*this, {"ledgers", "--log"});
    EXPECT_EQ(ledgers.status, 0) << ledgers.err;
    EXPECT_TRUE(sameBytes(ledgers.out,
                          "    #  date                 bus           metro           total\n"
                          "    1  20261209             809            1141            2750\n"
                          "  sum                       809            1141            2750\n"
                          "the three ledgers agree\n"
                          "Settlement.log, the last lines:\n" +
                              lines[0]));
    EXPECT_TRUE(sameBytes(runPeer(*this, {"ledgers"}).out.substr(0, 4), "    "));
    EXPECT_EQ(runPeer(*this, {"ledgers"}).out.find("Settlement.log"), std::string::npos);
    EXPECT_EQ(runPeer(*this, {"ledgers", "--log", "x"}).status, 2);
}

TEST_F(Log, AHoldIsLoggedWhenItBeginsAndWhenItClears) {
    requestTwoRecords(*this);
    std::filesystem::create_directory(path("Account.txt"));
    Program program = startProgram(*this, dir);
    std::string attempt = line(openFailed) + std::string(unopenedFileLabel) + "Account.txt\n";
    // However many cycles it holds for, one line.
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), attempt) >= 3; }));
    ASSERT_EQ(logLines(*this).size(), 1u);
    std::filesystem::remove(path("Account.txt"));
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir) && logLines(*this).size() >= 3; }));
    stopProgram(program);
    expectSettledOnce(*this);
    std::vector<std::string> lines = logLines(*this);
    ASSERT_EQ(lines.size(), 3u);
    const std::string failure = "open Account.txt: Is a directory";
    expectHoldLine(lines[0], "held", failure);
    expectSettlementLine(lines[1], "settled\t20261209\t2\t" + std::to_string(twoRecords.size()) + "\t1950\t809\t1141\t0\t0\t",
                         3000);
    // The failure is over once a cycle goes without it: the one after the
    // settlement's.
    expectHoldLine(lines[2], "hold cleared", failure);
}

TEST_F(Log, ASettlementKilledDuringItsReportIsLoggedOnceAsTakenOverByTheNextSettler) {
    requestTwoRecords(*this);
    Program first = startProgram(*this, dir);
    // The report is on the screen: the journal is written.
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(first), settledText) == 1; }));
    stopProgram(first, SIGKILL);
    EXPECT_TRUE(logLines(*this).empty());
    Program second = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir) && !logLines(*this).empty(); }));
    stopProgram(second);
    expectSettledOnce(*this);
    std::vector<std::string> lines = logLines(*this);
    ASSERT_EQ(lines.size(), 1u);
    // The journal knows the date, the sums and the bytes, not the records.
    expectSettlementLine(lines[0], "taken over\t20261209\t-\t" + std::to_string(twoRecords.size()) + "\t1950\t809\t1141\t0\t-\t",
                         0);
}

TEST_F(Log, ALogThatCannotBeWrittenStopsNoSettlementAndIsSaidOnceUntilItCanBe) {
    requestTwoRecords(*this);
    std::filesystem::create_directory(path("Settlement.log"));
    Program program = startProgram(*this, dir);
    const std::string said = "fare-settle: write Settlement.log: Is a directory\n";
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir) && countOf(readFile(program.err), said) > 0; }));
    // Idle cycles go by, and it is not said again, nor said to be over.
    std::size_t idle = countOf(outputOf(program), idleText);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), idleText) >= idle + 5; }));
    expectSettledOnce(*this);
    EXPECT_TRUE(sameBytes(ownLines(readFile(program.err)), said));

    // Once a line can be written again, it is over.
    std::filesystem::remove(path("Settlement.log"));
    writeFile(path("Accumulated.txt"), "c4 METRO t 200 k\n");
    requestSettlement(dir);
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir) && countOf(readFile(program.err), "over: ") > 0; }));
    stopProgram(program);
    EXPECT_TRUE(sameBytes(ownLines(readFile(program.err)), said + "fare-settle: over: write Settlement.log: Is a directory\n"));
    std::vector<std::string> lines = logLines(*this);
    ASSERT_EQ(lines.size(), 1u);
    expectSettlementLine(lines[0], "settled\t20261209\t1\t17\t200\t0\t200\t0\t0\t", 3000);
}

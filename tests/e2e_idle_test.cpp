// The real program while no settlement is asked for.
#include "program.h"
#include "text/text.h"

#include <cstdio>
#include <string>

namespace {

using Idle = ExchangeTest;

// What "clear" writes for a terminal type, asked of clear itself.
std::string clearBytes(const char* term) { return commandOutput(std::string("TERM=") + term + " clear"); }

}  // namespace

TEST_F(Idle, EveryFileMissingPrintsFourLinesAndTheIdleTextEachCycle) {
    Program program = startProgram(*this, dir);
    // Waiting for three idle texts means several whole cycles have passed, so the check of the
    // repeated unit covers more than one cycle.
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), idleText) >= 3; }));
    stopProgram(program);
    // Each cycle's unit is the count, request and records failure lines, with the request line
    // twice, followed by the idle text.
    std::string unit = line(openFailedCount) + line(openFailedRequest) + line(openFailedRequest) +
                       line(openFailedRecords) + std::string(idleText);
    EXPECT_TRUE(repeats(outputOf(program), unit));
    EXPECT_FALSE(fileExists(path("Account.txt")));
    EXPECT_FALSE(fileExists(path("AccountSuccess.txt")));
    // Standard error says what failed once, however many cycles repeat it.
    EXPECT_TRUE(sameBytes(ownLines(readFile(program.err)), "fare-settle: open Accumulated.txt: No such file or directory\n"
                                                 "fare-settle: open AccountTrigger.txt: No such file or directory\n"
                                                 "fare-settle: open Time.txt: No such file or directory\n"));
}

TEST_F(Idle, AQuietDirectoryShowsOnlyTheIdleTextAndTouchesNothing) {
    writeFile(path("Time.txt"), "20261209\n");
    writeFile(path("AccountTrigger.txt"), "0");
    writeFile(path("Accumulated.txt"), "a BUS c 1650 e\n");
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), idleText) >= 3; }));
    // Requests that are not exactly 1 keep it idle.
    for (const char* other : {"2", "-1", "word", "", "4294967297", "1000000000000000000001"}) {
        // The empty trigger, the non-numbers and the values too large for common integer types
        // must all read as "no request". 4294967297 leaves 1 when cut to 32 bits.
        writeFile(path("AccountTrigger.txt"), other);
        // The count is taken before each wait, so three new cycles must pass with the new trigger;
        // earlier cycles cannot satisfy the wait at once.
        std::size_t seen = countOf(outputOf(program), idleText);
        ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), idleText) >= seen + 3; }));
    }
    stopProgram(program);
    EXPECT_TRUE(repeats(outputOf(program), idleText));
    // The records file is still byte for byte what was written, so idle cycles neither consume nor
    // rewrite it.
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), "a BUS c 1650 e\n"));
    EXPECT_FALSE(fileExists(path("Account.txt")));
}

TEST_F(Idle, OutputReachesAPipeInTheOrderATerminalShowsIt) {
    std::string clear = clearBytes("xterm");
    // The unit below is built from clear's own bytes, so without an xterm entry the comparison
    // would mean nothing.
    ASSERT_FALSE(clear.empty()) << "no terminfo entry for xterm";
    writeFile(path("Time.txt"), "20261209\n");
    // With only Time.txt present, each cycle gives one request failure line, not two as in the
    // empty directory.
    Program program = startProgram(*this, dir, {}, "xterm");
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), idleText) >= 3; }));
    stopProgram(program);
    // The failure lines were printed before the clearing in each cycle.
    std::string unit = line(openFailedCount) + line(openFailedRequest) + line(openFailedRecords) +
                       clear + std::string(idleText);
    EXPECT_TRUE(repeats(outputOf(program), unit));
}

// Stopping the real program: at once when idle, and never in the middle of
// a settlement.
#include "program.h"
#include "text/text.h"

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Stopping = ExchangeTest;

}  // namespace

// Each stop signal gets a fresh program; waiting for five idle texts lets the signal arrive well
// inside the idle cycle rather than at start-up.
TEST_F(Stopping, AnIdleProgramEndsByTheSignalItIsSent) {
    writeFile(path("Time.txt"), "20261209");
    writeFile(path("AccountTrigger.txt"), "0");
    writeFile(path("Accumulated.txt"), "");
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        Program program = startProgram(*this, dir);
        ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), idleText) >= 5; }));
        ::kill(program.pid, signal);
        // -1 means the program had not ended within the wait.
        int status = waitExit(program, 10);
        ASSERT_NE(status, -1) << "still running";
        // The program must die by the very signal it was sent; exiting with a status after
        // catching it fails here.
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal);
        EXPECT_TRUE(repeats(outputOf(program), idleText));
    }
}

// With the trigger at 1 the program settles as soon as it starts; both signals arrive after the
// report has begun, and the settlement must still finish whole before the program ends.
TEST_F(Stopping, ASignalDuringTheReportWaitsForTheWholeSettlement) {
    writeFile(path("Time.txt"), "20261209");
    writeFile(path("Accumulated.txt"), "c1 BUS t 1650 k\n");
    writeFile(path("AccountTrigger.txt"), "1");
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), settledText) == 1; }));
    ::kill(program.pid, SIGINT);
    ::kill(program.pid, SIGTERM);
    int status = waitExit(program, 10);
    ASSERT_NE(status, -1) << "still running";
    ASSERT_TRUE(WIFSIGNALED(status));
    // Which of the two pending signals ends the program is left open.
    EXPECT_TRUE(WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGTERM);
    // The whole output is exactly one report, 1650 split into bus 1268 and metro 382, with nothing
    // shown after it.
    EXPECT_TRUE(sameBytes(outputOf(program), reportBytes(1650, 1268, 382)));
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), "20261209\t1268\t382\t1650\n"));
    EXPECT_TRUE(sameBytes(readFile(path("MetroAccount.txt")), "20261209\t382\n"));
    // The request was answered: the trigger is back to 0, success is 1, and the settled record is
    // gone from Accumulated.txt.
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "0"));
    EXPECT_TRUE(sameBytes(readFile(path("AccountSuccess.txt")), "1"));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), ""));
}

// The parameter is the name of the exchange file replaced by a FIFO.
class FifoInPlace : public ExchangeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FifoInPlace, NeitherHoldsTheProgramNorKeepsItFromStopping) {
    // A FIFO that nobody writes, in place of one exchange file, with a
    // request standing: it is a file that cannot be opened, and each stop
    // signal still ends the program within a cycle.
    const std::string fifo = GetParam();
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        // Every signal starts from a fresh directory, since an earlier round may have written
        // ledgers or answered the request.
        for (const char* name : {"Time.txt", "AccountTrigger.txt", "Accumulated.txt", "Account.txt", "BusAccount.txt",
                                 "MetroAccount.txt", "AccountSuccess.txt"})
            ::unlink(path(name).c_str());
        writeFile(path("Time.txt"), "20261209");
        writeFile(path("Accumulated.txt"), "c1 BUS t 1650 k\n");
        writeFile(path("AccountTrigger.txt"), "1");
        ::unlink(path(fifo).c_str());
        ASSERT_EQ(::mkfifo(path(fifo).c_str(), 0644), 0);
        Program program = startProgram(*this, dir);
        // Some cycles' worth of failure lines, idle texts or reports.
        ASSERT_TRUE(waitUntil([&] { return outputOf(program).size() > 16; }));
        ::usleep(300000);
        ::kill(program.pid, signal);
        // -1 means the program was still running when the wait ran out.
        int status = waitExit(program, 10);
        ASSERT_NE(status, -1) << "still running";
        ASSERT_TRUE(WIFSIGNALED(status));
        EXPECT_EQ(WTERMSIG(status), signal);
        struct stat st {};
        // The FIFO must still be there, neither renamed over nor removed by the program.
        EXPECT_TRUE(::stat(path(fifo).c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    }
}

// Each test is named after the part before the dot, such as "Time" for "Time.txt", since a test
// name may not contain a dot.
INSTANTIATE_TEST_SUITE_P(EachExchangeFile, FifoInPlace,
                         ::testing::Values("Time.txt", "AccountTrigger.txt", "Accumulated.txt", "Account.txt",
                                           "BusAccount.txt", "MetroAccount.txt", "AccountSuccess.txt"),
                         [](const auto& test) { return std::string(test.param).substr(0, std::string(test.param).find('.')); });

// One settlement program per exchange directory, whatever working
// directory each is started from, and fare-peer status telling an operator
// which it is.
#include "program.h"
#include "text/text.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace {

using Settlers = ExchangeTest;
using StandbySettler = ExchangeTest;

std::size_t ledgerLines(const ExchangeTest& test) { return countOf(readFile(test.path("Account.txt")), "\n"); }

void settleOnceMore(const ExchangeTest& test) {
    appendFile(test.path("Accumulated.txt"), "c BUS t 1650 k\n");
    requestSettlement(test.dir);
    ASSERT_TRUE(waitUntil([&] { return handedBack(test.dir); }));
}

}  // namespace

TEST_F(Settlers, ASecondNeverSettlesAndTakesOverWhenTheFirstIsKilled) {
    writeFile(path("Time.txt"), "20261209");
    writeFile(path("AccountTrigger.txt"), "0");
    Program first = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return outputOf(first).find(idleText) != std::string::npos; }));
    // Started from a working directory of its own, with a journal of its own.
    ExchangeDir other{dir.root, dir.root + "/run/other", temp + "/other.out", temp + "/other.err"};
    std::filesystem::create_directories(other.work);
    Program second = startProgram(*this, other);
    ASSERT_TRUE(waitUntil([&] { return outputOf(second).find(anotherSettlerText) != std::string::npos; }));

    PeerRun status = runPeer(*this, {"--exchange", dir.root, "status"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_NE(status.out.find("serving"), std::string::npos) << status.out;

    for (int i = 0; i < 3; ++i) settleOnceMore(*this);
    EXPECT_EQ(ledgerLines(*this), 3u) << "each request settled once, by the first";
    EXPECT_TRUE(repeats(outputOf(second), anotherSettlerText));

    // Killed with no chance to let go: the kernel drops the lock.
    ::kill(first.pid, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return outputOf(second).find(idleText) != std::string::npos; }));
    settleOnceMore(*this);
    EXPECT_EQ(ledgerLines(*this), 4u);
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), std::string() + "20261209\t1268\t382\t1650\n" +
                                                              "20261209\t1268\t382\t1650\n" +
                                                              "20261209\t1268\t382\t1650\n" +
                                                              "20261209\t1268\t382\t1650\n"));
    status = runPeer(*this, {"--exchange", dir.root, "status"});
    EXPECT_EQ(status.status, 0);
    EXPECT_NE(status.out.find("Account.txt         20261209\t1268\t382\t1650"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("AccountTrigger.txt  '0'"), std::string::npos) << status.out;
    EXPECT_NE(status.out.find("AccountSuccess.txt  '1'"), std::string::npos) << status.out;

    // Ctrl-C ends the one that took over as it ends any.
    stopProgram(second, SIGINT);
    status = runPeer(*this, {"--exchange", dir.root, "status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(status.out.find("NONE"), std::string::npos) << status.out;
}

namespace {

// c1 BUS 1650 and c2 METRO 300: bus 1268 - 459, metro 382 + 759.
const std::string standbyRecords = "c1 BUS t 1650 k\nc2 METRO t 300 k\n";

struct Standby {
    bool killed = false;  // false when the N-th fsync never came in the settlement
    std::string fault;
};

// Settler A serves the scene from run/settle, B waits from runB/settle;
// A is killed at its n-th fsync of the settlement, B finishes what A began,
// and A, started again once B is stopped, finds nothing to do.
Standby standbyTakesOver(ExchangeTest& test, const ExchangeDir& scene, int n) {
    Standby result;
    // The scene served an earlier kill point: nothing of it may carry over.
    prepareExchange(scene, standbyRecords, "0");
    ExchangeDir b{scene.root, scene.root + "/runB/settle", scene.out + "B", scene.err + "B"};
    std::filesystem::create_directories(b.work);

    // Idle, A makes no fsync: its n-th is the settlement's n-th.
    Program a = startProgram(test, scene, {"strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                                      "inject=fsync:signal=SIGKILL:when=" + std::to_string(n)});
    if (!waitUntil([&] { return readFile(scene.out).find(idleText) != std::string::npos; })) {
        stopProgram(a, SIGKILL);
        result.fault = "A never showed the idle screen";
        return result;
    }
    Program settlerB = startProgram(test, b);
    if (!waitUntil([&] { return outputOf(settlerB).find(anotherSettlerText) != std::string::npos; })) {
        stopProgram(a, SIGKILL);
        stopProgram(settlerB, SIGKILL);
        result.fault = "B never showed that another settler serves the directory";
        return result;
    }
    requestSettlement(scene);
    waitUntil([&] { return (result.killed = result.killed || waitExit(a, 0) != -1) || handedBack(scene); }, 40);
    result.killed = result.killed || waitExit(a, 0) != -1;
    // A settlement that made fewer fsyncs was answered by A; A dies now,
    // with the lock, at rest.
    if (!result.killed) stopProgram(a, SIGKILL);
    bool answered = waitUntil([&] { return handedBack(scene); }, 40);
    std::string screenB = outputOf(settlerB);
    stopProgram(settlerB);
    if (!answered) {
        result.fault = "the request was never answered after A died; files:\n" + exchangeFiles(scene);
        return result;
    }
    if (screenB.rfind(anotherSettlerText, 0) != 0) result.fault += "B's screen did not begin with the wait; ";
    const std::string line = "20261209\t809\t1141\t1950\n";
    std::string accumulated = readFile(exchangePath(scene, "Accumulated.txt"));
    if (readFile(exchangePath(scene, "Account.txt")) != oldAccount + line ||
        readFile(exchangePath(scene, "BusAccount.txt")) != oldBus + "20261209\t809\n" ||
        readFile(exchangePath(scene, "MetroAccount.txt")) != oldMetro + "20261209\t1141\n" ||
        deadPrefix(accumulated) != accumulated.size())
        result.fault += "not recorded exactly once; files:\n" + exchangeFiles(scene);
    if (!result.fault.empty()) return result;

    std::string before = exchangeFiles(scene);
    a = startProgram(test, scene);
    bool idle = waitUntil([&] { return readFile(scene.out).find(idleText) != std::string::npos; });
    stopProgram(a);
    if (!idle) result.fault = "A, started again, never came to rest";
    else if (exchangeFiles(scene) != before)
        result.fault = "A, started again, changed the files:\n" + before + "became\n" + exchangeFiles(scene);
    return result;
}

}  // namespace

// A settlement only goes forward, whichever settler finishes it: a second
// one waiting from another working directory under the same exchange
// directory picks up wherever a kill left the first.
TEST_F(StandbySettler, FinishesOnceWhatTheFirstBeganAtEveryKillPoint) {
    constexpr int points = 16;
    std::atomic<int> next{1};
    std::atomic<int> killed{0}, recorded{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            ExchangeDir scene = makeExchangeDir(temp + "/w" + std::to_string(w));
            for (int n; (n = next++) <= points;) {
                Standby result = standbyTakesOver(*this, scene, n);
                if (result.killed) ++killed;
                if (result.fault.empty()) ++recorded;
                std::lock_guard<std::mutex> guard(lock);
                EXPECT_EQ(result.fault, "") << "A killed at its fsync " << n;
            }
        });
    }
    for (std::thread& t : workers) t.join();
    // The quiet settlement makes 15 fsyncs; every one of them must be a
    // kill point, or the count of steps has changed under this test.
    EXPECT_GE(killed.load(), 15);
    std::printf("kill points tried %d, A killed at %d, 1950 appended once and recorded once in %d\n", points,
                killed.load(), recorded.load());
}

// The directory a settlement locked and read is the one it records into:
// when ../../ comes to name another exchange directory during the report
// (the working directory moved under another one), the settlement in
// hand ends where it began, and the next cycle serves the new directory.
TEST_F(Settlers, ASettlementEndsInTheDirectoryItLockedWhenTheWorkingDirectoryMoves) {
    namespace fs = std::filesystem;
    const std::string other = fs::path(dir.root).parent_path().string() + "/other";
    fs::create_directories(other);
    writeFile(other + "/Time.txt", "20261210");
    writeFile(other + "/AccountTrigger.txt", "0");
    requestTwoRecords(*this);
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return outputOf(program).find(settledText) != std::string::npos; }));
    ASSERT_EQ(std::rename((dir.root + "/run").c_str(), (other + "/run").c_str()), 0);

    ASSERT_TRUE(waitUntil([&] { return handedBack(dir); }));
    expectSettledOnce(*this);
    for (const char* ledger : {"/Account.txt", "/BusAccount.txt", "/MetroAccount.txt"})
        EXPECT_FALSE(fileExists(other + ledger)) << ledger;

    writeFile(other + "/Accumulated.txt", "c BUS t 1650 k\n");
    writeFile(other + "/AccountTrigger.txt", "1");
    ASSERT_TRUE(waitUntil([&] { return readFile(other + "/AccountSuccess.txt") == "1"; }));
    stopProgram(program);
    EXPECT_TRUE(sameBytes(readFile(other + "/Account.txt"), "20261210\t1268\t382\t1650\n"));
    expectSettledOnce(*this);
}

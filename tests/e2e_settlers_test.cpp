// One settlement program per exchange directory, whatever working
// directory each is started from, and fare-peer status telling an operator
// which it is.
#include "program.h"
#include "launch.h"
#include "scene.h"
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

using Settlers = ProgramTest;

std::size_t ledgerLines(const ExchangeTest& test) { return countOf(readFile(test.path("Account.txt")), "\n"); }

void settleOnceMore(const ExchangeTest& test) {
    writeFile(test.path("AccountSuccess.txt"), "0");
    appendFile(test.path("Accumulated.txt"), "c BUS t 1650 k\n");
    writeFile(test.path("AccountTrigger.txt"), "1");
    ASSERT_TRUE(waitUntil([&] { return succeeded(test) && readFile(test.path("AccountTrigger.txt")) == "0"; }));
}

}  // namespace

TEST_F(Settlers, ASecondNeverSettlesAndTakesOverWhenTheFirstIsKilled) {
    writeFile(path("Time.txt"), "20261209");
    writeFile(path("AccountTrigger.txt"), "0");
    Program first = startProgram(*this);
    ASSERT_TRUE(waitUntil([&] { return outputOf(first).find(idleText) != std::string::npos; }));
    // Started from a working directory of its own, with a journal of its own.
    std::string otherWork = dir.root + "/run/other";
    std::string otherOut = dir.root + "/../other.out";
    std::filesystem::create_directories(otherWork);
    pid_t second = launchSettle(otherWork, otherOut, "/dev/null");
    running.push_back(second);
    ASSERT_TRUE(waitUntil([&] { return readFile(otherOut).find(anotherSettlerText) != std::string::npos; }));

    PeerRun status = runPeer(*this, {"--exchange", dir.root, "status"});
    EXPECT_EQ(status.status, 0) << status.out;
    EXPECT_NE(status.out.find("serving"), std::string::npos) << status.out;

    for (int i = 0; i < 3; ++i) settleOnceMore(*this);
    EXPECT_EQ(ledgerLines(*this), 3u) << "each request settled once, by the first";
    EXPECT_TRUE(repeats(readFile(otherOut), anotherSettlerText));

    // Killed with no chance to let go: the kernel drops the lock.
    ::kill(first.pid, SIGKILL);
    ASSERT_TRUE(waitUntil([&] { return readFile(otherOut).find(idleText) != std::string::npos; }));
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
    Program taken{second, otherOut, "", 0};
    stopProgram(taken, SIGINT);
    status = runPeer(*this, {"--exchange", dir.root, "status"});
    EXPECT_EQ(status.status, 1);
    EXPECT_NE(status.out.find("NONE"), std::string::npos) << status.out;
}

namespace {

const std::string oldAccount = "20261208\t1\t2\t3\n";
const std::string oldBus = "20261208\t1\n";
const std::string oldMetro = "20261208\t2\n";
// c1 BUS 1650 and c2 METRO 300: bus 1268 - 459, metro 382 + 759.
const std::string standbyRecords = "c1 BUS t 1650 k\nc2 METRO t 300 k\n";

// The request answered and the journal, kept in the exchange directory
// whichever settler wrote it, gone.
bool answeredIn(const Scene& scene) {
    return readFile(inScene(scene, "AccountSuccess.txt")) == "1" &&
           readFile(inScene(scene, "AccountTrigger.txt")) == "0" && !fileExists(inScene(scene, ".fare-settle.journal"));
}

bool exited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

// Every file a settlement may touch, as it is now.
std::string exchangeFiles(const Scene& scene) {
    std::string all;
    for (const char* name : {"Account.txt", "BusAccount.txt", "MetroAccount.txt", "Accumulated.txt",
                             "AccountTrigger.txt", "AccountSuccess.txt", ".fare-settle.journal",
                             ".fare-settle.continues"})
        all += std::string(name) + ":" + hex(readFile(inScene(scene, name))) + "\n";
    return all;
}

struct Standby {
    bool killed = false;  // false when the N-th fsync never came in the settlement
    std::string fault;
};

// Settler A serves the scene from run/settle, B waits from runB/settle;
// A is killed at its n-th fsync of the settlement, B finishes what A began,
// and A, started again once B is stopped, finds nothing to do.
Standby standbyTakesOver(const Scene& scene, int n) {
    Standby result;
    // The scene served an earlier kill point: nothing of it may carry over.
    for (const char* name : {".fare-settle.journal", ".fare-settle.journal.new", ".fare-settle.continues",
                             ".AccountTrigger.txt.new", ".AccountSuccess.txt.new", "AccountSuccess.txt"})
        std::filesystem::remove(inScene(scene, name));
    writeFile(inScene(scene, "Account.txt"), oldAccount);
    writeFile(inScene(scene, "BusAccount.txt"), oldBus);
    writeFile(inScene(scene, "MetroAccount.txt"), oldMetro);
    writeFile(inScene(scene, "Time.txt"), "20261209");
    writeFile(inScene(scene, "Accumulated.txt"), standbyRecords);
    writeFile(inScene(scene, "AccountTrigger.txt"), "0");
    std::string workB = scene.root + "/runB/settle";
    std::string outB = scene.root + "/../outB";
    std::filesystem::create_directories(workB);

    // Idle, A makes no fsync: its n-th is the settlement's n-th.
    pid_t a = startIn(scene, {"strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                              "inject=fsync:signal=SIGKILL:when=" + std::to_string(n)});
    if (!waitUntil([&] { return readFile(scene.out).find(idleText) != std::string::npos; })) {
        endsWithin(a, 0);
        result.fault = "A never showed the idle screen";
        return result;
    }
    pid_t b = launchSettle(workB, outB, "/dev/null");
    if (!waitUntil([&] { return readFile(outB).find(anotherSettlerText) != std::string::npos; })) {
        endsWithin(a, 0);
        endsWithin(b, 0);
        result.fault = "B never showed that another settler serves the directory";
        return result;
    }
    requestIn(scene);
    waitUntil([&] { return (result.killed = result.killed || exited(a)) || answeredIn(scene); }, 40);
    result.killed = result.killed || exited(a);
    // A settlement that made fewer fsyncs was answered by A; A dies now,
    // with the lock, at rest.
    if (!result.killed) endsWithin(a, 0);
    bool answered = waitUntil([&] { return answeredIn(scene); }, 40);
    std::string screenB = readFile(outB);
    stopIn(b);
    if (!answered) {
        result.fault = "the request was never answered after A died; files:\n" + exchangeFiles(scene);
        return result;
    }
    if (screenB.rfind(anotherSettlerText, 0) != 0) result.fault += "B's screen did not begin with the wait; ";
    const std::string line = "20261209\t809\t1141\t1950\n";
    std::string accumulated = readFile(inScene(scene, "Accumulated.txt"));
    if (readFile(inScene(scene, "Account.txt")) != oldAccount + line ||
        readFile(inScene(scene, "BusAccount.txt")) != oldBus + "20261209\t809\n" ||
        readFile(inScene(scene, "MetroAccount.txt")) != oldMetro + "20261209\t1141\n" ||
        deadPrefix(accumulated) != accumulated.size())
        result.fault += "not recorded exactly once; files:\n" + exchangeFiles(scene);
    if (!result.fault.empty()) return result;

    std::string before = exchangeFiles(scene);
    a = startIn(scene);
    bool idle = waitUntil([&] { return readFile(scene.out).find(idleText) != std::string::npos; });
    stopIn(a);
    if (!idle) result.fault = "A, started again, never came to rest";
    else if (exchangeFiles(scene) != before)
        result.fault = "A, started again, changed the files:\n" + before + "became\n" + exchangeFiles(scene);
    return result;
}

}  // namespace

// A settlement only goes forward, whichever settler finishes it: a second
// one waiting from another working directory under the same exchange
// directory picks up wherever a kill left the first.
TEST(StandbySettler, FinishesOnceWhatTheFirstBeganAtEveryKillPoint) {
    std::string parent = std::filesystem::temp_directory_path().string() + "/fare-standby-" +
                         std::to_string(::getpid());
    constexpr int points = 16;
    std::atomic<int> next{1};
    std::atomic<int> killed{0}, recorded{0};
    std::mutex lock;
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&, w] {
            Scene scene = makeScene(parent, "w" + std::to_string(w));
            for (int n; (n = next++) <= points;) {
                Standby result = standbyTakesOver(scene, n);
                if (result.killed) ++killed;
                if (result.fault.empty()) ++recorded;
                std::lock_guard<std::mutex> guard(lock);
                EXPECT_EQ(result.fault, "") << "A killed at its fsync " << n;
            }
        });
    }
    for (std::thread& t : workers) t.join();
    std::filesystem::remove_all(parent);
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
    Program program = startProgram(*this);
    ASSERT_TRUE(waitUntil([&] { return outputOf(program).find(settledText) != std::string::npos; }));
    ASSERT_EQ(std::rename((dir.root + "/run").c_str(), (other + "/run").c_str()), 0);

    ASSERT_TRUE(waitUntil([&] { return succeeded(*this); }));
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

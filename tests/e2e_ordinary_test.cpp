// How a real office runs the program: peers that write through stdio
// buffers and split records anywhere, ledgers that logrotate, archiving
// and editors move under it, restarts after a kill at any late step, and
// requests made while a settlement is still being finished. Every test
// counts money: what the peers appended is in each of the three ledgers
// exactly once, and nothing is lost.
#include "program.h"
#include "text/text.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

using Ordinary = ExchangeTest;

// Starts a settler in `scene` that is killed at its n-th fsync; true once
// the kill came, which it must within 20 s.
bool killedAtFsync(ExchangeTest& test, const ExchangeDir& scene, int n) {
    Program killed = startProgram(test, scene, {"strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                                           "inject=fsync:signal=SIGKILL:when=" + std::to_string(n)});
    if (waitExit(killed, 20) != -1) return true;
    stopProgram(killed, SIGKILL);
    return false;
}

// Runs `strike(n)` for every n from `first` to `last`, three scenes side
// by side; `strike` gives "" when the money came out right. Returns how
// many did.
int everyKillPoint(Ordinary& test, int first, int last,
                   const std::function<std::string(const ExchangeDir&, int)>& strike) {
    std::atomic<int> next{first}, right{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&, w] {
            ExchangeDir scene = makeExchangeDir(test.temp + "/w" + std::to_string(w));
            for (int n; (n = next++) <= last;) {
                std::string fault = strike(scene, n);
                if (fault.empty()) ++right;
                std::lock_guard<std::mutex> guard(test.lock);
                EXPECT_EQ(fault, "") << "killed at fsync " << n;
            }
        });
    }
    for (std::thread& t : workers) t.join();
    return right.load();
}

std::string accountLine(const Money& m) {
    return "20261209\t" + std::to_string(m.busShare) + "\t" + std::to_string(m.metroShare) + "\t" +
           std::to_string(m.total) + "\n";
}
std::string busLine(const Money& m) { return "20261209\t" + std::to_string(m.busShare) + "\n"; }
std::string metroLine(const Money& m) { return "20261209\t" + std::to_string(m.metroShare) + "\n"; }

// As prepareExchange, with the ledgers empty.
void prepareEmpty(const ExchangeDir& scene, const std::string& records, const std::string& trigger = "1") {
    prepareExchange(scene, records, trigger);
    for (const char* name : {"Account.txt", "BusAccount.txt", "MetroAccount.txt"}) writeFile(exchangePath(scene, name), "");
}

// What is left of Accumulated.txt is dead bytes and blanks only.
bool allSettled(const ExchangeDir& scene) {
    std::string left = readFile(exchangePath(scene, "Accumulated.txt"));
    return deadPrefix(left) == left.size();
}

// A peer's request, answered.
::testing::AssertionResult settleOnce(const ExchangeDir& scene) {
    requestSettlement(scene);
    if (waitUntil([&] { return handedBack(scene); }, 40)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the request was never answered; files:\n" << exchangeFiles(scene);
}

pid_t spawnShell(const std::string& command) {
    pid_t pid = ::fork();
    if (pid == 0) {
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

}  // namespace

// A peer that writes through stdio: awk's `print >> file` leaves its
// buffer in 4 KiB writes that split records at any byte, while requests
// come every second and a half. Whatever a settlement read in the middle
// of a record, every amount is recorded once.
TEST_F(Ordinary, AStdioPeerAppendingWhileSettlementsRunIsRecordedOnce) {
    ExchangeDir scene = makeExchangeDir(temp + "/stdio");
    prepareEmpty(scene, "", "0");
    Program settler = startProgram(*this, scene);

    // 120 batches of 500 records, one batch for each line fed to awk, so
    // that its output leaves only when its buffer is full.
    constexpr int batches = 120, perBatch = 500;
    Money appended;
    for (int n = 0; n < batches * perBatch; ++n)
        appended = plus(appended, n % 3 == 0 ? fare("BUS", 1650) : n % 3 == 1 ? fare("METRO", 300) : fare("BUS", 700));
    // mawk fills its input buffer before it runs a line unless it is told
    // not to; its output to the file stays buffered in 4 KiB either way,
    // so between two input lines the file ends part way through a record.
    bool mawk = commandOutput("awk -W version 2>&1").find("mawk") != std::string::npos;
    std::string awk =
        std::string(mawk ? "awk -W interactive" : "awk") + " -v f='" + exchangePath(scene, "Accumulated.txt") +
        "' '{ for (k = 0; k < " + std::to_string(perBatch) + "; k++) { n = $1 * " + std::to_string(perBatch) +
        " + k; m = n % 3;"
        " if (m == 0) print \"c\" n \" BUS 0001 1650 k\" n >> f;"
        " else if (m == 1) print \"c\" n \" METRO 0001 300 k\" n >> f;"
        " else print \"c\" n \" BUS 0001 700 k\" n >> f } }'";
    pid_t writer = spawnShell("i=0; while [ $i -lt " + std::to_string(batches) +
                              " ]; do echo $i; i=$((i+1)); sleep 0.1; done | " + awk);
    int requests = 0, midRecord = 0, status = 0;
    while (::waitpid(writer, &status, WNOHANG) != writer) {
        std::string now = readFile(exchangePath(scene, "Accumulated.txt"));
        if (!now.empty() && now.back() != '\n') ++midRecord;
        requestSettlement(scene);
        ++requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the awk writer failed";
    // The last request made once the writer is gone, after whatever
    // settlement is still running has been handed back.
    ASSERT_TRUE(waitUntil([&] { return readFile(exchangePath(scene, "AccountTrigger.txt")) == "0" &&
                                       !fileExists(exchangePath(scene, ".fare-settle.journal")); },
                          40));
    ASSERT_TRUE(settleOnce(scene));
    ++requests;
    stopProgram(settler);

    Money recorded = ledgerMoney(scene);
    Money left = moneyLeft(scene);
    std::printf("stdio peer: %d records appended, %s; %d requests, %d of them with the file ending part way "
                "through a record; %lld settlements recorded %s; %lld records left\n",
                batches * perBatch, sumsText(appended).c_str(), requests, midRecord, recorded.count,
                sumsText(recorded).c_str(), left.count);
    EXPECT_EQ(recorded.fault, "");
    EXPECT_GE(recorded.count, 3) << "settlements ran while the peer wrote";
    EXPECT_GT(midRecord, 0) << "no request came while a record was split";
    EXPECT_TRUE(sameSums(recorded, appended)) << "recorded " << sumsText(recorded) << ", appended " << sumsText(appended);
    EXPECT_EQ(left.count, 0);
    EXPECT_TRUE(allSettled(scene)) << hex(readFile(exchangePath(scene, "Accumulated.txt")).substr(0, 200));
}

// One record written in two writes, with a settlement between them: a
// half record stays for the next one, and a record whose last token was
// still being written is settled whole and its continuation skipped.
TEST_F(Ordinary, ARecordWrittenInTwoWritesIsRecordedOnce) {
    ExchangeDir scene = makeExchangeDir(temp + "/split");
    prepareEmpty(scene, "", "0");
    Program settler = startProgram(*this, scene);
    std::string records = exchangePath(scene, "Accumulated.txt");

    // The amount cut in two: nothing of it is settled until it is whole.
    appendFile(records, "cardX BUS st 16");
    ASSERT_TRUE(settleOnce(scene));
    appendFile(records, "50 t9\n");
    ASSERT_TRUE(settleOnce(scene));
    Money afterAmount = ledgerMoney(scene);
    // The card, the fifth token, cut in two: the record is settled, and
    // the rest of its card is no record of its own.
    appendFile(records, "cardX BUS st 1650 t");
    ASSERT_TRUE(settleOnce(scene));
    Money afterOpenCard = ledgerMoney(scene);
    appendFile(records, "9\n a BUS s 700 k\n");
    ASSERT_TRUE(settleOnce(scene));
    stopProgram(settler);

    Money recorded = ledgerMoney(scene);
    std::printf("split records: appended 1650 + 1650 + 700 = 4000; recorded %s in %lld lines\n",
                sumsText(recorded).c_str(), recorded.count);
    EXPECT_EQ(recorded.fault, "");
    EXPECT_TRUE(sameSums(afterAmount, fare("BUS", 1650)))
        << "a split amount recorded as " << sumsText(afterAmount) << "; files:\n" << exchangeFiles(scene);
    EXPECT_TRUE(sameSums(afterOpenCard, plus(fare("BUS", 1650), fare("BUS", 1650))))
        << "a record with its card still open recorded as " << sumsText(afterOpenCard) << " in all";
    EXPECT_TRUE(sameSums(recorded, plus(plus(fare("BUS", 1650), fare("BUS", 1650)), fare("BUS", 700))))
        << "recorded " << sumsText(recorded) << "; files:\n" << exchangeFiles(scene);
    EXPECT_EQ(moneyLeft(scene).count, 0);
    EXPECT_TRUE(allSettled(scene)) << exchangeFiles(scene);
}

namespace {


Money twoRecordsMoney() { return plus(fare("BUS", 1650), fare("METRO", 300)); }

// Starts a settlement of the prepared scene and does `during` once its
// report is on the screen, in the pause before the ledgers are written.
::testing::AssertionResult settleWithPause(Ordinary& test, const ExchangeDir& scene,
                                           const std::function<void()>& during) {
    Program program = startProgram(test, scene);
    if (!waitUntil([&] { return readFile(scene.out).find(settledText) != std::string::npos; }))
        return ::testing::AssertionFailure() << "no report";
    during();
    bool answered = waitUntil([&] { return handedBack(scene); }, 40);
    stopProgram(program);
    if (!answered) return ::testing::AssertionFailure() << "never answered; files:\n" << exchangeFiles(scene);
    return ::testing::AssertionSuccess();
}

}  // namespace

// logrotate's `create`, an editor's save and a hand-edited last line, each
// done while the report is on the screen: the line goes into the file the
// name means when it is written, once, on a line of its own.
TEST_F(Ordinary, ALedgerRotatedSavedOrEditedDuringTheReportTakesTheLineOnce) {
    Money m = twoRecordsMoney();

    ExchangeDir rotated = makeExchangeDir(temp + "/rotated");
    prepareExchange(rotated, twoRecords);
    ASSERT_TRUE(settleWithPause(*this, rotated, [&] {
        fs::rename(exchangePath(rotated, "Account.txt"), exchangePath(rotated, "Account.txt.1"));
        writeFile(exchangePath(rotated, "Account.txt"), "");
    }));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(rotated, "Account.txt")), accountLine(m)));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(rotated, "Account.txt.1")), oldAccount));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(rotated, "BusAccount.txt")), oldBus + busLine(m)));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(rotated, "MetroAccount.txt")), oldMetro + metroLine(m)));
    EXPECT_TRUE(allSettled(rotated));

    ExchangeDir saved = makeExchangeDir(temp + "/saved");
    prepareExchange(saved, twoRecords);
    ASSERT_TRUE(settleWithPause(*this, saved, [&] {
        writeFile(exchangePath(saved, "Account.txt~"), readFile(exchangePath(saved, "Account.txt")));
        fs::rename(exchangePath(saved, "Account.txt~"), exchangePath(saved, "Account.txt"));
    }));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(saved, "Account.txt")), oldAccount + accountLine(m)));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(saved, "BusAccount.txt")), oldBus + busLine(m)));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(saved, "MetroAccount.txt")), oldMetro + metroLine(m)));
    EXPECT_TRUE(allSettled(saved));

    ExchangeDir unended = makeExchangeDir(temp + "/unended");
    prepareExchange(unended, twoRecords);
    writeFile(exchangePath(unended, "Account.txt"), "20261201\t1268\t382\t1650");
    writeFile(exchangePath(unended, "BusAccount.txt"), "20261201\t1268\n");
    writeFile(exchangePath(unended, "MetroAccount.txt"), "20261201\t382\n");
    ASSERT_TRUE(settleWithPause(*this, unended, [] {}));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(unended, "Account.txt")), "20261201\t1268\t382\t1650\n" + accountLine(m)));
    Money both = ledgerMoney(unended);
    EXPECT_EQ(both.fault, "");
    EXPECT_TRUE(sameSums(both, plus(fare("BUS", 1650), m))) << sumsText(both);
    auto lines1950 = [](const ExchangeDir& scene) {
        return countOf(readFile(exchangePath(scene, "Account.txt")) + readFile(exchangePath(scene, "Account.txt.1")),
                       "\t1950\n");
    };
    std::printf("1950 appended in each of three scenes; its line in the account ledgers: rotated %zu, saved %zu, "
                "without a line end %zu\n",
                lines1950(rotated), lines1950(saved), lines1950(unended));
}

namespace {

// Settles the prepared scene killed at its n-th fsync; true once the kill
// came with all three lines written and the journal still `recording`.
bool killedWithLinesWritten(Ordinary& test, const ExchangeDir& scene, int n) {
    prepareExchange(scene, twoRecords);
    if (!killedAtFsync(test, scene, n)) return false;
    Money m = twoRecordsMoney();
    return readFile(exchangePath(scene, ".fare-settle.journal")).find("phase recording") != std::string::npos &&
           readFile(exchangePath(scene, "Account.txt")) == oldAccount + accountLine(m) &&
           readFile(exchangePath(scene, "BusAccount.txt")) == oldBus + busLine(m) &&
           readFile(exchangePath(scene, "MetroAccount.txt")) == oldMetro + metroLine(m);
}

// The first fsync at which a kill leaves the lines written and the journal
// still recording.
int killAfterTheLines(Ordinary& test, const ExchangeDir& scene) {
    for (int n = 3; n <= 12; ++n)
        if (killedWithLinesWritten(test, scene, n)) return n;
    return 0;
}

}  // namespace

// Killed once the ledger lines are written, before the settlement moved
// on; then the account ledger archived with no new one made, or archived
// and compressed away. An archived line is found where it went and never
// written again; a ledger that is nowhere holds the settlement, on the
// screen, with nothing doubled.
TEST_F(Ordinary, ALedgerMovedOrDeletedAfterAKillIsFoundOrHeld) {
    Money m = twoRecordsMoney();

    ExchangeDir moved = makeExchangeDir(temp + "/moved");
    int n = killAfterTheLines(*this, moved);
    ASSERT_GT(n, 0) << "no fsync left the lines written and the journal recording";
    fs::rename(exchangePath(moved, "Account.txt"), exchangePath(moved, "Account.txt.1"));
    Program program = startProgram(*this, moved);
    bool answered = waitUntil([&] { return handedBack(moved); }, 30);
    stopProgram(program);
    ASSERT_TRUE(answered) << exchangeFiles(moved);
    EXPECT_TRUE(sameBytes(readFile(exchangePath(moved, "Account.txt.1")), oldAccount + accountLine(m)));
    EXPECT_FALSE(fileExists(exchangePath(moved, "Account.txt")));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(moved, "BusAccount.txt")), oldBus + busLine(m)));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(moved, "MetroAccount.txt")), oldMetro + metroLine(m)));
    EXPECT_TRUE(allSettled(moved));

    ExchangeDir gone = makeExchangeDir(temp + "/gone");
    ASSERT_EQ(killAfterTheLines(*this, gone), n);
    fs::rename(exchangePath(gone, "Account.txt"), exchangePath(gone, "Account.txt.1"));
    fs::remove(exchangePath(gone, "Account.txt.1"));
    program = startProgram(*this, gone);
    std::string held = std::string(ledgerHeldLabel) + "Account.txt" + std::string(ledgerMissingText) + "\n";
    // Said again at every try, and never got past.
    bool said = waitUntil([&] { return countOf(readFile(gone.out), held) >= 2; }, 30);
    stopProgram(program);
    EXPECT_TRUE(said) << exchangeFiles(gone);
    EXPECT_EQ(countOf(readFile(gone.out), settledText), 0u);
    EXPECT_TRUE(sameBytes(readFile(exchangePath(gone, "BusAccount.txt")), oldBus + busLine(m)));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(gone, "MetroAccount.txt")), oldMetro + metroLine(m)));
    EXPECT_FALSE(fileExists(exchangePath(gone, "Account.txt")));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(gone, "Accumulated.txt")), twoRecords)) << "held, so nothing removed";
    EXPECT_TRUE(sameBytes(readFile(exchangePath(gone, "AccountTrigger.txt")), "1"));
    EXPECT_NE(readFile(exchangePath(gone, ".fare-settle.journal")).find("phase recording"), std::string::npos);
    std::printf("killed at fsync %d with the lines written: archived, 1950 recorded once in Account.txt.1; "
                "deleted, held with bus %s and metro %s once\n",
                n, busLine(m).substr(9, busLine(m).size() - 10).c_str(),
                metroLine(m).substr(9, metroLine(m).size() - 10).c_str());
}

namespace {

const std::string oneRecord = "c1 BUS t 1650 k\n";

// How many fsyncs a quiet settlement of one record into empty ledgers
// makes, counted from a trace of one.
int quietFsyncs(Ordinary& test) {
    ExchangeDir scene = makeExchangeDir(test.temp + "/count");
    prepareEmpty(scene, oneRecord);
    std::string trace = test.temp + "/fsyncs";
    Program program = startProgram(test, scene, {"strace", "-qq", "-o", trace, "-e", "trace=fsync"});
    bool answered = waitUntil([&] { return handedBack(scene); }, 30);
    stopProgram(program);
    EXPECT_TRUE(answered) << exchangeFiles(scene);
    return static_cast<int>(countOf(readFile(trace), "fsync("));
}

// Killed at its n-th fsync once the settled record is dead; the same
// record tapped again before the restart; "" when the second is kept and
// settled by the next request, one line each.
std::string identicalTapSurvives(Ordinary& test, const ExchangeDir& scene, int n) {
    prepareEmpty(scene, oneRecord);
    if (!killedAtFsync(test, scene, n)) return "the kill never came";
    appendFile(exchangePath(scene, "Accumulated.txt"), oneRecord);
    Program program = startProgram(test, scene);
    std::string fault;
    const std::string line = accountLine(fare("BUS", 1650));
    if (!waitUntil([&] { return handedBack(scene); }, 30))
        fault = "the first request was never answered";
    else if (readFile(exchangePath(scene, "Account.txt")) != line || moneyLeft(scene).count != 1)
        fault = "after the restart, not one line recorded and one record left";
    else if (!settleOnce(scene))
        fault = "the second request was never answered";
    else if (readFile(exchangePath(scene, "Account.txt")) != line + line ||
             readFile(exchangePath(scene, "BusAccount.txt")) != busLine(fare("BUS", 1650)) + busLine(fare("BUS", 1650)) ||
             readFile(exchangePath(scene, "MetroAccount.txt")) !=
                 metroLine(fare("BUS", 1650)) + metroLine(fare("BUS", 1650)) ||
             !allSettled(scene))
        fault = "tapped twice, not recorded once each";
    stopProgram(program);
    return fault.empty() ? fault : fault + "; files:\n" + exchangeFiles(scene);
}

}  // namespace

// The settled bytes are removed by their offsets: a kill after they were
// made dead, and the very same bytes tapped again before the restart, and
// the restart leaves the new ones for the next request.
TEST_F(Ordinary, ARemovalNeverStrikesBytesAppendedAfterIt) {
    // The punch's fsync to the last one: the settlement's last nine.
    const int last = quietFsyncs(*this), first = last - 8;
    int kept = everyKillPoint(*this, first, last,
                              [&](const ExchangeDir& scene, int n) { return identicalTapSurvives(*this, scene, n); });
    std::printf("identical record tapped after a kill at fsyncs %d..%d: 1650 + 1650 appended, recorded 1 + 1 in %d "
                "of %d\n",
                first, last, kept, last - first + 1);
}

namespace {

// Killed at its n-th fsync after the trigger was handed back and before
// the journal is gone; a peer then taps a record and asks again; "" when
// the restart leaves that request standing and it is settled.
std::string newerRequestStands(Ordinary& test, const ExchangeDir& scene, int n) {
    prepareEmpty(scene, oneRecord);
    if (!killedAtFsync(test, scene, n)) return "the kill never came";
    if (readFile(exchangePath(scene, "AccountTrigger.txt")) != "0" ||
        !fileExists(exchangePath(scene, ".fare-settle.journal")))
        return "not killed between the hand-back and the journal's removal; files:\n" + exchangeFiles(scene);
    appendFile(exchangePath(scene, "Accumulated.txt"), "c2 METRO t 300 k\n");
    requestSettlement(scene);
    Program program = startProgram(test, scene);
    const std::string expected = accountLine(fare("BUS", 1650)) + accountLine(fare("METRO", 300));
    bool settled = waitUntil([&] { return handedBack(scene) && readFile(exchangePath(scene, "Account.txt")) == expected; },
                             30);
    stopProgram(program);
    if (!settled) return "the newer request was not settled; files:\n" + exchangeFiles(scene);
    if (readFile(exchangePath(scene, "BusAccount.txt")) != busLine(fare("BUS", 1650)) + busLine(fare("METRO", 300)) ||
        readFile(exchangePath(scene, "MetroAccount.txt")) != metroLine(fare("BUS", 1650)) + metroLine(fare("METRO", 300)) ||
        !allSettled(scene))
        return "not recorded once each; files:\n" + exchangeFiles(scene);
    return "";
}

}  // namespace

// A restart that finishes a settlement already handed back never answers
// with a 0 the request a peer made since.
TEST_F(Ordinary, ARestartNeverAnswersANewerRequest) {
    // From the sync of the trigger's rename to the one before the journal
    // is unlinked: the settlement's fourth-last to second-last.
    const int last = quietFsyncs(*this) - 1, first = last - 2;
    int settled = everyKillPoint(*this, first, last,
                                 [&](const ExchangeDir& scene, int n) { return newerRequestStands(*this, scene, n); });
    std::printf("a request made after a kill at fsyncs %d..%d: 1650 then 300 appended, both recorded once in %d "
                "of %d\n",
                first, last, settled, last - first + 1);
}

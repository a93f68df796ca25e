// How a real office runs the program: peers that write through stdio
// buffers and split records anywhere, ledgers that logrotate, archiving
// and editors move under it, restarts after a kill at any late step, and
// requests made while a settlement is still being finished. Every test
// counts money: what the peers appended is in each of the three ledgers
// exactly once, and nothing is lost.
#include "program.h"
#include "scene.h"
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

const std::string oldAccount = "20261208\t1\t2\t3\n";
const std::string oldBus = "20261208\t1\n";
const std::string oldMetro = "20261208\t2\n";

class Ordinary : public ::testing::Test {
public:
    void SetUp() override {
        parent = fs::temp_directory_path().string() + "/fare-ordinary-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(parent);
    }
    void TearDown() override {
        // Whatever a failed assertion left running.
        for (pid_t pid : started) {
            if (::waitpid(pid, nullptr, WNOHANG) != 0) continue;  // reaped already
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        fs::remove_all(parent);
    }
    pid_t start(const Scene& scene, const std::vector<std::string>& prefix = {}) {
        pid_t pid = startIn(scene, prefix);
        std::lock_guard<std::mutex> guard(lock);
        started.push_back(pid);
        return pid;
    }
    std::string parent;
    std::mutex lock;
    std::vector<pid_t> started;
};

std::vector<std::string> killAtFsync(int n) {
    return {"strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
            "inject=fsync:signal=SIGKILL:when=" + std::to_string(n)};
}

// Runs `strike(n)` for every n from `first` to `last`, three scenes side
// by side; `strike` gives "" when the money came out right. Returns how
// many did.
int everyKillPoint(Ordinary& test, int first, int last,
                   const std::function<std::string(const Scene&, int)>& strike) {
    std::atomic<int> next{first}, right{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; ++w) {
        workers.emplace_back([&, w] {
            Scene scene = makeScene(test.parent, "w" + std::to_string(w));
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

// The request answered and the journal, kept in the exchange directory,
// gone.
bool answeredIn(const Scene& scene) {
    return readFile(inScene(scene, "AccountSuccess.txt")) == "1" &&
           readFile(inScene(scene, "AccountTrigger.txt")) == "0" && !fileExists(inScene(scene, ".fare-settle.journal"));
}

// A scene is used for several settlements in a row: whatever an earlier
// one left behind, a journal above all, must not carry into the next.
void prepare(const Scene& scene, const std::string& records, const std::string& trigger = "1") {
    for (const char* name : {".fare-settle.journal", ".fare-settle.journal.new", ".fare-settle.continues",
                             ".AccountTrigger.txt.new", ".AccountSuccess.txt.new", "AccountSuccess.txt",
                             "Account.txt.1"})
        fs::remove(inScene(scene, name));
    writeFile(inScene(scene, "Account.txt"), oldAccount);
    writeFile(inScene(scene, "BusAccount.txt"), oldBus);
    writeFile(inScene(scene, "MetroAccount.txt"), oldMetro);
    writeFile(inScene(scene, "Time.txt"), "20261209");
    writeFile(inScene(scene, "Accumulated.txt"), records);
    writeFile(inScene(scene, "AccountTrigger.txt"), trigger);
}

// Every file a settlement may touch, for a failure message.
std::string exchangeFiles(const Scene& scene) {
    std::string all;
    for (const char* name : {"Account.txt", "Account.txt.1", "BusAccount.txt", "MetroAccount.txt", "Accumulated.txt",
                             "AccountTrigger.txt", "AccountSuccess.txt", ".fare-settle.journal",
                             ".fare-settle.continues"})
        all += std::string(name) + ": " + hex(readFile(inScene(scene, name))) + "\n";
    return all + "screen: " + hex(readFile(scene.out)) + "\n";
}

std::string accountLine(const Money& m) {
    return "20261209\t" + std::to_string(m.bus) + "\t" + std::to_string(m.metro) + "\t" + std::to_string(m.total) +
           "\n";
}
std::string busLine(const Money& m) { return "20261209\t" + std::to_string(m.bus) + "\n"; }
std::string metroLine(const Money& m) { return "20261209\t" + std::to_string(m.metro) + "\n"; }

Money plus(Money a, const Money& b) {
    a.total += b.total;
    a.bus += b.bus;
    a.metro += b.metro;
    return a;
}

std::string sums(const Money& m) {
    return std::to_string(m.total) + " (bus " + std::to_string(m.bus) + ", metro " + std::to_string(m.metro) + ")";
}

bool sameMoney(const Money& a, const Money& b) { return a.total == b.total && a.bus == b.bus && a.metro == b.metro; }

// What is left of Accumulated.txt is dead bytes and blanks only.
bool allSettled(const Scene& scene) {
    std::string left = readFile(inScene(scene, "Accumulated.txt"));
    return deadPrefix(left) == left.size();
}

// A peer's request, answered.
::testing::AssertionResult settleOnce(const Scene& scene) {
    requestIn(scene);
    if (waitUntil([&] { return answeredIn(scene); }, 40)) return ::testing::AssertionSuccess();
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
    Scene scene = makeScene(parent, "stdio");
    prepare(scene, "", "0");
    writeFile(inScene(scene, "Account.txt"), "");
    writeFile(inScene(scene, "BusAccount.txt"), "");
    writeFile(inScene(scene, "MetroAccount.txt"), "");
    pid_t settler = start(scene);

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
        std::string(mawk ? "awk -W interactive" : "awk") + " -v f='" + inScene(scene, "Accumulated.txt") +
        "' '{ for (k = 0; k < " + std::to_string(perBatch) + "; k++) { n = $1 * " + std::to_string(perBatch) +
        " + k; m = n % 3;"
        " if (m == 0) print \"c\" n \" BUS 0001 1650 k\" n >> f;"
        " else if (m == 1) print \"c\" n \" METRO 0001 300 k\" n >> f;"
        " else print \"c\" n \" BUS 0001 700 k\" n >> f } }'";
    pid_t writer = spawnShell("i=0; while [ $i -lt " + std::to_string(batches) +
                              " ]; do echo $i; i=$((i+1)); sleep 0.1; done | " + awk);
    int requests = 0, midRecord = 0, status = 0;
    while (::waitpid(writer, &status, WNOHANG) != writer) {
        std::string now = readFile(inScene(scene, "Accumulated.txt"));
        if (!now.empty() && now.back() != '\n') ++midRecord;
        requestIn(scene);
        ++requests;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the awk writer failed";
    // The last request made once the writer is gone, after whatever
    // settlement is still running has been handed back.
    ASSERT_TRUE(waitUntil([&] { return readFile(inScene(scene, "AccountTrigger.txt")) == "0" &&
                                       !fileExists(inScene(scene, ".fare-settle.journal")); },
                          40));
    ASSERT_TRUE(settleOnce(scene));
    ++requests;
    stopIn(settler);

    Money recorded = ledgerMoney(scene);
    Money left = moneyLeft(scene);
    std::printf("stdio peer: %d records appended, %s; %d requests, %d of them with the file ending part way "
                "through a record; %zu settlements recorded %s; %zu records left\n",
                batches * perBatch, sums(appended).c_str(), requests, midRecord, recorded.lines,
                sums(recorded).c_str(), left.lines);
    EXPECT_EQ(recorded.fault, "");
    EXPECT_GE(recorded.lines, 3u) << "settlements ran while the peer wrote";
    EXPECT_GT(midRecord, 0) << "no request came while a record was split";
    EXPECT_TRUE(sameMoney(recorded, appended)) << "recorded " << sums(recorded) << ", appended " << sums(appended);
    EXPECT_EQ(left.lines, 0u);
    EXPECT_TRUE(allSettled(scene)) << hex(readFile(inScene(scene, "Accumulated.txt")).substr(0, 200));
}

// One record written in two writes, with a settlement between them: a
// half record stays for the next one, and a record whose last token was
// still being written is settled whole and its continuation skipped.
TEST_F(Ordinary, ARecordWrittenInTwoWritesIsRecordedOnce) {
    Scene scene = makeScene(parent, "split");
    prepare(scene, "", "0");
    writeFile(inScene(scene, "Account.txt"), "");
    writeFile(inScene(scene, "BusAccount.txt"), "");
    writeFile(inScene(scene, "MetroAccount.txt"), "");
    pid_t settler = start(scene);
    std::string records = inScene(scene, "Accumulated.txt");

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
    stopIn(settler);

    Money recorded = ledgerMoney(scene);
    std::printf("split records: appended 1650 + 1650 + 700 = 4000; recorded %s in %zu lines\n",
                sums(recorded).c_str(), recorded.lines);
    EXPECT_EQ(recorded.fault, "");
    EXPECT_TRUE(sameMoney(afterAmount, fare("BUS", 1650)))
        << "a split amount recorded as " << sums(afterAmount) << "; files:\n" << exchangeFiles(scene);
    EXPECT_TRUE(sameMoney(afterOpenCard, plus(fare("BUS", 1650), fare("BUS", 1650))))
        << "a record with its card still open recorded as " << sums(afterOpenCard) << " in all";
    EXPECT_TRUE(sameMoney(recorded, plus(plus(fare("BUS", 1650), fare("BUS", 1650)), fare("BUS", 700))))
        << "recorded " << sums(recorded) << "; files:\n" << exchangeFiles(scene);
    EXPECT_EQ(moneyLeft(scene).lines, 0u);
    EXPECT_TRUE(allSettled(scene)) << exchangeFiles(scene);
}

namespace {


Money twoRecordsMoney() { return plus(fare("BUS", 1650), fare("METRO", 300)); }

// Starts a settlement of the prepared scene and does `during` once its
// report is on the screen, in the pause before the ledgers are written.
::testing::AssertionResult settleWithPause(Ordinary& test, const Scene& scene, const std::function<void()>& during) {
    pid_t pid = test.start(scene);
    if (!waitUntil([&] { return readFile(scene.out).find(settledText) != std::string::npos; }))
        return ::testing::AssertionFailure() << "no report";
    during();
    bool answered = waitUntil([&] { return answeredIn(scene); }, 40);
    stopIn(pid);
    if (!answered) return ::testing::AssertionFailure() << "never answered; files:\n" << exchangeFiles(scene);
    return ::testing::AssertionSuccess();
}

}  // namespace

// logrotate's `create`, an editor's save and a hand-edited last line, each
// done while the report is on the screen: the line goes into the file the
// name means when it is written, once, on a line of its own.
TEST_F(Ordinary, ALedgerRotatedSavedOrEditedDuringTheReportTakesTheLineOnce) {
    Money m = twoRecordsMoney();

    Scene rotated = makeScene(parent, "rotated");
    prepare(rotated, twoRecords);
    ASSERT_TRUE(settleWithPause(*this, rotated, [&] {
        fs::rename(inScene(rotated, "Account.txt"), inScene(rotated, "Account.txt.1"));
        writeFile(inScene(rotated, "Account.txt"), "");
    }));
    EXPECT_TRUE(sameBytes(readFile(inScene(rotated, "Account.txt")), accountLine(m)));
    EXPECT_TRUE(sameBytes(readFile(inScene(rotated, "Account.txt.1")), oldAccount));
    EXPECT_TRUE(sameBytes(readFile(inScene(rotated, "BusAccount.txt")), oldBus + busLine(m)));
    EXPECT_TRUE(sameBytes(readFile(inScene(rotated, "MetroAccount.txt")), oldMetro + metroLine(m)));
    EXPECT_TRUE(allSettled(rotated));

    Scene saved = makeScene(parent, "saved");
    prepare(saved, twoRecords);
    ASSERT_TRUE(settleWithPause(*this, saved, [&] {
        writeFile(inScene(saved, "Account.txt~"), readFile(inScene(saved, "Account.txt")));
        fs::rename(inScene(saved, "Account.txt~"), inScene(saved, "Account.txt"));
    }));
    EXPECT_TRUE(sameBytes(readFile(inScene(saved, "Account.txt")), oldAccount + accountLine(m)));
    EXPECT_TRUE(sameBytes(readFile(inScene(saved, "BusAccount.txt")), oldBus + busLine(m)));
    EXPECT_TRUE(sameBytes(readFile(inScene(saved, "MetroAccount.txt")), oldMetro + metroLine(m)));
    EXPECT_TRUE(allSettled(saved));

    Scene unended = makeScene(parent, "unended");
    prepare(unended, twoRecords);
    writeFile(inScene(unended, "Account.txt"), "20261201\t1268\t382\t1650");
    writeFile(inScene(unended, "BusAccount.txt"), "20261201\t1268\n");
    writeFile(inScene(unended, "MetroAccount.txt"), "20261201\t382\n");
    ASSERT_TRUE(settleWithPause(*this, unended, [] {}));
    EXPECT_TRUE(sameBytes(readFile(inScene(unended, "Account.txt")), "20261201\t1268\t382\t1650\n" + accountLine(m)));
    Money both = ledgerMoney(unended);
    EXPECT_EQ(both.fault, "");
    EXPECT_TRUE(sameMoney(both, plus(fare("BUS", 1650), m))) << sums(both);
    auto lines1950 = [](const Scene& scene) {
        return countOf(readFile(inScene(scene, "Account.txt")) + readFile(inScene(scene, "Account.txt.1")),
                       "\t1950\n");
    };
    std::printf("1950 appended in each of three scenes; its line in the account ledgers: rotated %zu, saved %zu, "
                "without a line end %zu\n",
                lines1950(rotated), lines1950(saved), lines1950(unended));
}

namespace {

// Settles the prepared scene killed at its n-th fsync; true once the kill
// came with all three lines written and the journal still `recording`.
bool killedWithLinesWritten(Ordinary& test, const Scene& scene, int n) {
    prepare(scene, twoRecords);
    pid_t pid = test.start(scene, killAtFsync(n));
    if (!endsWithin(pid, 20)) return false;
    Money m = twoRecordsMoney();
    return readFile(inScene(scene, ".fare-settle.journal")).find("phase recording") != std::string::npos &&
           readFile(inScene(scene, "Account.txt")) == oldAccount + accountLine(m) &&
           readFile(inScene(scene, "BusAccount.txt")) == oldBus + busLine(m) &&
           readFile(inScene(scene, "MetroAccount.txt")) == oldMetro + metroLine(m);
}

// The first fsync at which a kill leaves the lines written and the journal
// still recording.
int killAfterTheLines(Ordinary& test, const Scene& scene) {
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

    Scene moved = makeScene(parent, "moved");
    int n = killAfterTheLines(*this, moved);
    ASSERT_GT(n, 0) << "no fsync left the lines written and the journal recording";
    fs::rename(inScene(moved, "Account.txt"), inScene(moved, "Account.txt.1"));
    pid_t pid = start(moved);
    bool answered = waitUntil([&] { return answeredIn(moved); }, 30);
    stopIn(pid);
    ASSERT_TRUE(answered) << exchangeFiles(moved);
    EXPECT_TRUE(sameBytes(readFile(inScene(moved, "Account.txt.1")), oldAccount + accountLine(m)));
    EXPECT_FALSE(fileExists(inScene(moved, "Account.txt")));
    EXPECT_TRUE(sameBytes(readFile(inScene(moved, "BusAccount.txt")), oldBus + busLine(m)));
    EXPECT_TRUE(sameBytes(readFile(inScene(moved, "MetroAccount.txt")), oldMetro + metroLine(m)));
    EXPECT_TRUE(allSettled(moved));

    Scene gone = makeScene(parent, "gone");
    ASSERT_EQ(killAfterTheLines(*this, gone), n);
    fs::rename(inScene(gone, "Account.txt"), inScene(gone, "Account.txt.1"));
    fs::remove(inScene(gone, "Account.txt.1"));
    pid = start(gone);
    std::string held = std::string(ledgerHeldLabel) + "Account.txt" + std::string(ledgerMissingText) + "\n";
    // Said again at every try, and never got past.
    bool said = waitUntil([&] { return countOf(readFile(gone.out), held) >= 2; }, 30);
    stopIn(pid);
    EXPECT_TRUE(said) << exchangeFiles(gone);
    EXPECT_EQ(countOf(readFile(gone.out), settledText), 0u);
    EXPECT_TRUE(sameBytes(readFile(inScene(gone, "BusAccount.txt")), oldBus + busLine(m)));
    EXPECT_TRUE(sameBytes(readFile(inScene(gone, "MetroAccount.txt")), oldMetro + metroLine(m)));
    EXPECT_FALSE(fileExists(inScene(gone, "Account.txt")));
    EXPECT_TRUE(sameBytes(readFile(inScene(gone, "Accumulated.txt")), twoRecords)) << "held, so nothing removed";
    EXPECT_TRUE(sameBytes(readFile(inScene(gone, "AccountTrigger.txt")), "1"));
    EXPECT_NE(readFile(inScene(gone, ".fare-settle.journal")).find("phase recording"), std::string::npos);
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
    Scene scene = makeScene(test.parent, "count");
    prepare(scene, oneRecord);
    for (const char* name : {"Account.txt", "BusAccount.txt", "MetroAccount.txt"}) writeFile(inScene(scene, name), "");
    std::string trace = test.parent + "/fsyncs";
    pid_t pid = test.start(scene, {"strace", "-qq", "-o", trace, "-e", "trace=fsync"});
    bool answered = waitUntil([&] { return answeredIn(scene); }, 30);
    stopIn(pid);
    EXPECT_TRUE(answered) << exchangeFiles(scene);
    return static_cast<int>(countOf(readFile(trace), "fsync("));
}

// Killed at its n-th fsync once the settled record is dead; the same
// record tapped again before the restart; "" when the second is kept and
// settled by the next request, one line each.
std::string identicalTapSurvives(Ordinary& test, const Scene& scene, int n) {
    prepare(scene, oneRecord);
    writeFile(inScene(scene, "Account.txt"), "");
    writeFile(inScene(scene, "BusAccount.txt"), "");
    writeFile(inScene(scene, "MetroAccount.txt"), "");
    if (!endsWithin(test.start(scene, killAtFsync(n)), 20)) return "the kill never came";
    appendFile(inScene(scene, "Accumulated.txt"), oneRecord);
    pid_t pid = test.start(scene);
    std::string fault;
    const std::string line = accountLine(fare("BUS", 1650));
    if (!waitUntil([&] { return answeredIn(scene); }, 30))
        fault = "the first request was never answered";
    else if (readFile(inScene(scene, "Account.txt")) != line || moneyLeft(scene).lines != 1)
        fault = "after the restart, not one line recorded and one record left";
    else if (!settleOnce(scene))
        fault = "the second request was never answered";
    else if (readFile(inScene(scene, "Account.txt")) != line + line ||
             readFile(inScene(scene, "BusAccount.txt")) != busLine(fare("BUS", 1650)) + busLine(fare("BUS", 1650)) ||
             readFile(inScene(scene, "MetroAccount.txt")) !=
                 metroLine(fare("BUS", 1650)) + metroLine(fare("BUS", 1650)) ||
             !allSettled(scene))
        fault = "tapped twice, not recorded once each";
    stopIn(pid);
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
                              [&](const Scene& scene, int n) { return identicalTapSurvives(*this, scene, n); });
    std::printf("identical record tapped after a kill at fsyncs %d..%d: 1650 + 1650 appended, recorded 1 + 1 in %d "
                "of %d\n",
                first, last, kept, last - first + 1);
}

namespace {

// Killed at its n-th fsync after the trigger was handed back and before
// the journal is gone; a peer then taps a record and asks again; "" when
// the restart leaves that request standing and it is settled.
std::string newerRequestStands(Ordinary& test, const Scene& scene, int n) {
    prepare(scene, oneRecord);
    writeFile(inScene(scene, "Account.txt"), "");
    writeFile(inScene(scene, "BusAccount.txt"), "");
    writeFile(inScene(scene, "MetroAccount.txt"), "");
    if (!endsWithin(test.start(scene, killAtFsync(n)), 20)) return "the kill never came";
    if (readFile(inScene(scene, "AccountTrigger.txt")) != "0" || !fileExists(inScene(scene, ".fare-settle.journal")))
        return "not killed between the hand-back and the journal's removal; files:\n" + exchangeFiles(scene);
    appendFile(inScene(scene, "Accumulated.txt"), "c2 METRO t 300 k\n");
    requestIn(scene);
    pid_t pid = test.start(scene);
    const std::string expected = accountLine(fare("BUS", 1650)) + accountLine(fare("METRO", 300));
    bool settled = waitUntil([&] { return answeredIn(scene) && readFile(inScene(scene, "Account.txt")) == expected; },
                             30);
    stopIn(pid);
    if (!settled) return "the newer request was not settled; files:\n" + exchangeFiles(scene);
    if (readFile(inScene(scene, "BusAccount.txt")) != busLine(fare("BUS", 1650)) + busLine(fare("METRO", 300)) ||
        readFile(inScene(scene, "MetroAccount.txt")) != metroLine(fare("BUS", 1650)) + metroLine(fare("METRO", 300)) ||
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
                                 [&](const Scene& scene, int n) { return newerRequestStands(*this, scene, n); });
    std::printf("a request made after a kill at fsyncs %d..%d: 1650 then 300 appended, both recorded once in %d "
                "of %d\n",
                first, last, settled, last - first + 1);
}

// The fault matrix: the real program when an exchange file is missing or
// cannot be written, or when it is stopped in the middle of a settlement.
#include "program.h"
#include "text/text.h"

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <filesystem>
#include <random>
#include <thread>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using Faults = ExchangeTest;

const std::string& records = twoRecords;
const std::string& accountLine = twoRecordsLine;

void prepare(const ExchangeTest& test) { requestTwoRecords(test); }

}  // namespace

TEST_F(Faults, TheTimeFileMissingAloneGivesAnEmptyDate) {
    writeFile(path("Accumulated.txt"), records);
    writeFile(path("AccountTrigger.txt"), "1");
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir) && countOf(outputOf(program), idleText) > 0; }));
    stopProgram(program);
    std::string out = outputOf(program);
    std::string first = line(openFailedRequest) + reportBytes(1950, 809, 1141);
    ASSERT_TRUE(sameBytes(out.substr(0, first.size()), first));
    EXPECT_TRUE(repeats(out.substr(first.size()), line(openFailedRequest) + std::string(idleText)));
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), "\t809\t1141\t1950\n"));
}

TEST_F(Faults, TheTriggerFileMissingAloneKeepsItIdle) {
    writeFile(path("Time.txt"), "20261209");
    writeFile(path("Accumulated.txt"), records);
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), idleText) >= 3; }));
    stopProgram(program);
    EXPECT_TRUE(repeats(outputOf(program), line(openFailedRequest) + std::string(idleText)));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), records));
    EXPECT_FALSE(fileExists(path("Account.txt")));
}

TEST_F(Faults, TheRecordFileMissingAloneSettlesNothingAndCreatesIt) {
    writeFile(path("Time.txt"), "20261209");
    writeFile(path("AccountTrigger.txt"), "1");
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir) && countOf(outputOf(program), idleText) > 0; }));
    stopProgram(program);
    std::string out = outputOf(program);
    std::string first = line(openFailedCount) + line(openFailedRecords) + reportBytes(0, 0, 0);
    ASSERT_TRUE(sameBytes(out.substr(0, first.size()), first));
    EXPECT_TRUE(repeats(out.substr(first.size()), idleText));
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), "20261209\t0\t0\t0\n"));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), ""));
}

struct Blocked {
    const char* file;
    const char* kind;  // "directory" or "fifo"
};
void PrintTo(const Blocked& blocked, std::ostream* out) { *out << blocked.file << " as a " << blocked.kind; }
class Unopenable : public ExchangeTest, public ::testing::WithParamInterface<Blocked> {};

TEST_P(Unopenable, NothingIsReportedOrRecordedUntilTheFileOpensThenExactlyOnce) {
    prepare(*this);
    std::string blocked = GetParam().file;
    std::filesystem::remove(path(blocked));
    if (GetParam().kind == std::string("fifo"))
        ASSERT_EQ(::mkfifo(path(blocked).c_str(), 0644), 0);
    else
        std::filesystem::create_directory(path(blocked));
    bool recordsBlocked = blocked == "Accumulated.txt";
    // No report: the failure line and the file's name, every three seconds;
    // a record file that cannot be read also says so where it is read.
    std::string attempt = (recordsBlocked ? line(openFailedRecords) : "") + line(openFailed) +
                          std::string(unopenedFileLabel) + blocked + "\n";
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), attempt) >= 2; }));
    EXPECT_EQ(countOf(outputOf(program), settledText), 0u);
    for (const char* ledger : {"Account.txt", "BusAccount.txt", "MetroAccount.txt"}) {
        std::string now = readFile(path(ledger));
        if (blocked != ledger) {
            EXPECT_TRUE(now == "" || now == "<missing>") << ledger << ": " << hex(now);
        }
    }
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));
    EXPECT_FALSE(fileExists(path("AccountSuccess.txt")));
    if (!recordsBlocked) {
        EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), records));
    }

    // On standard error once when it began and once when it ended.
    std::string failure = "open " + blocked + ": " +
                          (GetParam().kind == std::string("fifo") ? "Invalid argument" : "Is a directory") + "\n";
    std::filesystem::remove(path(blocked));
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir) && countOf(readFile(program.err), "over: " + failure) > 0; }));
    stopProgram(program);
    EXPECT_EQ(countOf(outputOf(program), settledText), 1u);
    std::string err = ownLines(readFile(program.err));
    EXPECT_EQ(countOf(err, "fare-settle: " + failure), 1u) << err;
    EXPECT_EQ(countOf(err, "fare-settle: over: " + failure), 1u) << err;
    if (recordsBlocked) {
        EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), "20261209\t0\t0\t0\n"));
        EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), ""));
    } else {
        expectSettledOnce(*this);
    }
}

INSTANTIATE_TEST_SUITE_P(EachFile, Unopenable,
                         ::testing::Values(Blocked{"Account.txt", "directory"}, Blocked{"BusAccount.txt", "fifo"},
                                           Blocked{"MetroAccount.txt", "directory"}, Blocked{"Account.txt", "fifo"},
                                           Blocked{"Accumulated.txt", "directory"}, Blocked{"Accumulated.txt", "fifo"}),
                         [](const auto& test) {
                             std::string file = test.param.file;
                             return file.substr(0, file.find('.')) + "_" + test.param.kind;
                         });

class FullDisk : public ExchangeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(FullDisk, ALedgerWriteThatFailsAfterTheReportIsFinishedForwardOnce) {
    // The room for the lines is taken before the report, but a write can
    // still fail after it: here the first two to one ledger fail with
    // ENOSPC. The settlement is never undone: the lines already written
    // stay, each retry (no new report) finds them there and leaves them
    // alone, and the third try writes the missing line, so every ledger
    // holds it once.
    std::string full = GetParam();
    ExchangeDir scene = makeExchangeDir(temp + "/scenes/full");
    writeFile(exchangePath(scene, "Time.txt"), "20261209");
    writeFile(exchangePath(scene, "Accumulated.txt"), records);
    writeFile(exchangePath(scene, "AccountTrigger.txt"), "1");
    const std::string old[3] = {oldAccount, oldBus, oldMetro};
    const char* ledgers[3] = {"Account.txt", "BusAccount.txt", "MetroAccount.txt"};
    for (int i = 0; i < 3; ++i) writeFile(exchangePath(scene, ledgers[i]), old[i]);
    Program program = startProgram(*this, scene,
                                   {"strace", "-qq", "-o", "/dev/null", "-P", exchangePath(scene, full), "-e",
                                    "trace=write", "-e", "inject=write:error=ENOSPC:when=1..2"});
    ASSERT_TRUE(waitUntil([&] { return handedBack(scene); }, 30));
    stopProgram(program);
    std::string out = readFile(scene.out);
    std::string report = reportBytes(1950, 809, 1141);
    EXPECT_EQ(countOf(out, report), 1u) << hex(out);
    EXPECT_EQ(countOf(out, report + line(openFailed)), 1u) << hex(out);
    EXPECT_EQ(countOf(out, line(openFailed)), 2u) << hex(out);
    EXPECT_EQ(countOf(out, settledText), 1u);
    EXPECT_TRUE(sameBytes(readFile(exchangePath(scene, "Account.txt")), old[0] + accountLine));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(scene, "BusAccount.txt")), old[1] + "20261209\t809\n"));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(scene, "MetroAccount.txt")), old[2] + "20261209\t1141\n"));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(scene, "Accumulated.txt")), ""));
}

INSTANTIATE_TEST_SUITE_P(EachLedger, FullDisk, ::testing::Values("Account.txt", "BusAccount.txt", "MetroAccount.txt"),
                         [](const auto& test) { return std::string(test.param).substr(0, std::string(test.param).find('.')); });

// A hand-back that cannot be written is held, with a failure line every
// three seconds, and nothing else is settled until it is written: the
// request is never settled a second time. Each hand-back file is written
// aside in the exchange directory and renamed over its name; a directory
// in the aside file's place keeps it from being written.
class Unwritable : public ExchangeTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(Unwritable, AHandBackThatCannotBeWrittenIsHeldUntilItCan) {
    const std::string aside = "." + std::string(GetParam()) + ".new";
    prepare(*this);
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), settledText) == 1; }));
    // The request was read; the hand-back turns unwritable before it is due.
    std::filesystem::create_directory(path(aside));
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), line(openFailed)) >= 2; }));
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), accountLine));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), ""));
    EXPECT_TRUE(fileExists(path(".fare-settle.journal")));

    std::filesystem::remove(path(aside));
    ASSERT_TRUE(waitUntil([&] { return countOf(readFile(program.err), "over: ") > 0; }));
    stopProgram(program);
    EXPECT_TRUE(sameBytes(ownLines(readFile(program.err)), "fare-settle: open " + aside + ": Is a directory\n" +
                                                     "fare-settle: over: open " + aside + ": Is a directory\n"));
    std::string out = outputOf(program);
    EXPECT_EQ(countOf(out, settledText), 1u);
    EXPECT_TRUE(sameBytes(out.substr(0, reportBytes(1950, 809, 1141).size()), reportBytes(1950, 809, 1141)));
    expectSettledOnce(*this);
    EXPECT_FALSE(fileExists(path(".fare-settle.journal")));
    EXPECT_FALSE(fileExists(dir.work + "/fare-settle.journal"));
}

INSTANTIATE_TEST_SUITE_P(HandBack, Unwritable, ::testing::Values("AccountTrigger.txt", "AccountSuccess.txt"),
                         [](const auto& test) { return std::string(test.param).substr(7, 7); });

TEST_F(Faults, AStopAtAnyMomentOfASettlementRecordsAllOfIt) {
    std::mt19937 random(20261209);
    for (int round = 0; round < 4; ++round) {
        int signal = round % 2 == 0 ? SIGTERM : SIGINT;
        int delayMs = static_cast<int>(random() % 3300);
        SCOPED_TRACE("signal " + std::to_string(signal) + " after " + std::to_string(delayMs) + " ms");
        for (const char* name : {"Account.txt", "BusAccount.txt", "MetroAccount.txt", "AccountSuccess.txt"})
            std::filesystem::remove(path(name));
        prepare(*this);
        Program program = startProgram(*this, dir);
        ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), settledText) == 1; }));
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(program.pid, signal);
        int status = waitExit(program, 10);
        ASSERT_NE(status, -1);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal);
        expectSettledOnce(*this);
    }
}

TEST_F(Faults, NoJournalNoSettlementAndTheScreenSaysWhy) {
    prepare(*this);
    // A directory in the journal's way: no journal can be written, even by root.
    std::filesystem::create_directory(path(".fare-settle.journal.new"));
    Program program = startProgram(*this, dir);
    std::string why = line(openFailed) + std::string(unopenedFileLabel) + ".fare-settle.journal\n";
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), why) >= 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::string out = outputOf(program);
    EXPECT_EQ(countOf(out, settledText), 0u) << "a report for a settlement that cannot be recorded";
    EXPECT_LE(countOf(out, why), 1u) << "the failure repeats faster than the report's pause";
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), ""));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), records));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));

    std::filesystem::remove(path(".fare-settle.journal.new"));
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir) && countOf(outputOf(program), idleText) > 0; }));
    stopProgram(program);
    EXPECT_EQ(countOf(outputOf(program), settledText), 1u);
    expectSettledOnce(*this);
}

TEST_F(Faults, AReadErrorOnTheRecordsFailsTheSettlementAndItIsRetried) {
    // One EIO on the n-th pread of the record file: the records' read, then
    // the look at the punched file before it is cut to zero.
    // The settlement is refused or held, never made of part of the file or
    // left as if the file had changed; the next try settles it once. A
    // punched file that cannot be read back is not cut: its dead bytes
    // stay, and no record is left in them.
    std::string parent = temp + "/scenes";
    for (int n : {1, 2}) {
        SCOPED_TRACE("pread " + std::to_string(n));
        ExchangeDir scene = makeExchangeDir(parent + "/p" + std::to_string(n));
        writeFile(exchangePath(scene, "Time.txt"), "20261209");
        writeFile(exchangePath(scene, "Accumulated.txt"), records);
        writeFile(exchangePath(scene, "AccountTrigger.txt"), "1");
        // Only the record file's calls: the loader and others pread too.
        Program program =
            startProgram(*this, scene,
                         {"strace", "-qq", "-o", "/dev/null", "-P", exchangePath(scene, "Accumulated.txt"), "-e",
                          "trace=pread64", "-e", "inject=pread64:error=EIO:when=" + std::to_string(n)});
        ASSERT_TRUE(waitUntil([&] { return handedBack(scene); }, 30));
        stopProgram(program);
        std::string out = readFile(scene.out);
        if (n < 2) {
            EXPECT_NE(out.find(line(openFailedRecords)), std::string::npos);
        }
        EXPECT_EQ(countOf(out, settledText), 1u);
        EXPECT_EQ(out.find(settledChangedText), std::string::npos);
        EXPECT_TRUE(sameBytes(readFile(exchangePath(scene, "Account.txt")), accountLine));
        std::string left = readFile(exchangePath(scene, "Accumulated.txt"));
        if (n < 2) {
            EXPECT_TRUE(sameBytes(left, ""));
        } else {
            EXPECT_TRUE(left.size() <= records.size() && deadPrefix(left) == left.size()) << hex(left);
        }
    }
}

TEST_F(Faults, AJournalCopiedFromAnotherExchangeDirectoryTouchesNothing) {
    // A settlement elsewhere killed while writing its ledger lines leaves
    // a journal that would finish them; copied with its files into another
    // exchange directory, it must write nothing there, say so, and hold
    // settling until the operator takes it away.
    std::string parent = temp + "/scenes";
    ExchangeDir elsewhere = makeExchangeDir(parent + "/elsewhere");
    writeFile(exchangePath(elsewhere, "Accumulated.txt"), records);
    writeFile(exchangePath(elsewhere, "AccountTrigger.txt"), "1");
    // Killed at the fsync of the first ledger (after the directory's with
    // the ledgers, the journal's file and the directory's with the
    // journal): journal "recording" on disk, one line of three written.
    Program killed = startProgram(*this, elsewhere, {"strace", "-qq", "-o", "/dev/null", "-e", "trace=fsync", "-e",
                                       "inject=fsync:signal=SIGKILL:when=4"});
    ASSERT_NE(waitExit(killed, 30), -1);
    ASSERT_NE(readFile(exchangePath(elsewhere, ".fare-settle.journal")).find("\nphase recording\n"), std::string::npos);
    ASSERT_NE(readFile(exchangePath(elsewhere, "Account.txt")), "");
    ASSERT_EQ(readFile(exchangePath(elsewhere, "BusAccount.txt")), "");

    prepare(*this);
    const std::string earlier = "20261207\t1268\t382\t1650\n20261208\t1268\t382\t1650\n";
    writeFile(path("Account.txt"), earlier);
    std::filesystem::copy_file(exchangePath(elsewhere, ".fare-settle.journal"), path(".fare-settle.journal"));
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), line(journalForeignText)) >= 2; }));
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), earlier));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), records));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));
    EXPECT_FALSE(fileExists(path("BusAccount.txt")));
    EXPECT_FALSE(fileExists(path("MetroAccount.txt")));

    std::filesystem::remove(path(".fare-settle.journal"));
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir) && countOf(readFile(program.err), "over: ") > 0; }));
    stopProgram(program);
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), earlier + accountLine));
    EXPECT_TRUE(sameBytes(ownLines(readFile(program.err)), std::string("fare-settle: ") + journalForeignNote + "\n" +
                                                     "fare-settle: over: " + journalForeignNote + "\n"));
}

TEST_F(Faults, AFullDiskStopsTheSettlementBeforeItsReport) {
    // A small tmpfs under the exchange directory, filled. With no ledgers
    // yet, no ledger can take its line; with ledgers whose last page still
    // has room for it, the journal, which lives beside them, cannot be
    // written. Either way the screen names the file instead of a report,
    // and once there is room again the settlement is recorded once. The
    // working directory holds nothing of a settlement: full, it stops
    // nothing.
    if (::geteuid() != 0) {
        if (std::getenv("FARE_DISK_REQUIRED") != nullptr) FAIL() << "a full tmpfs needs root";
        GTEST_SKIP() << "a full tmpfs needs root";
    }
    struct Full {
        const char* name;
        bool underWork;
        bool ledgers;         // the ledgers there before, one line each
        const char* blocked;  // the file the screen names, or nullptr
    };
    const std::string old[3] = {oldAccount, oldBus, oldMetro};
    const char* ledgers[3] = {"Account.txt", "BusAccount.txt", "MetroAccount.txt"};
    for (const Full& full : {Full{"exchange", false, false, "Account.txt"},
                             Full{"journal", false, true, ".fare-settle.journal"}, Full{"work", true, false, nullptr}}) {
        SCOPED_TRACE(std::string("full: ") + full.name);
        ExchangeDir scene = makeExchangeDir(temp + "/scenes/" + full.name);
        std::string mounted = full.underWork ? scene.work : scene.root;
        ASSERT_EQ(std::system(("mount -t tmpfs -o size=256k tmpfs " + mounted).c_str()), 0);
        std::filesystem::create_directories(scene.work);
        writeFile(exchangePath(scene, "Time.txt"), "20261209");
        writeFile(exchangePath(scene, "Accumulated.txt"), records);
        writeFile(exchangePath(scene, "AccountTrigger.txt"), "1");
        for (int i = 0; i < 3 && full.ledgers; ++i) writeFile(exchangePath(scene, ledgers[i]), old[i]);
        std::string filler = mounted + "/filler";
        {
            int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
            const std::string block(4096, 'f');
            while (::write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size())) {
            }
            ::close(fd);
        }
        Program program = startProgram(*this, scene);
        if (full.blocked != nullptr) {
            std::string named = line(openFailed) + std::string(unopenedFileLabel) + full.blocked + "\n";
            EXPECT_TRUE(waitUntil([&] { return countOf(readFile(scene.out), named) >= 2; }, 20))
                << hex(readFile(scene.out).substr(0, 200));
            EXPECT_EQ(countOf(readFile(scene.out), settledText), 0u);
            EXPECT_TRUE(sameBytes(readFile(exchangePath(scene, "AccountTrigger.txt")), "1"));
            EXPECT_TRUE(sameBytes(readFile(exchangePath(scene, "Accumulated.txt")), records));
            for (int i = 0; i < 3 && full.ledgers; ++i)
                EXPECT_TRUE(sameBytes(readFile(exchangePath(scene, ledgers[i])), old[i]));
        }
        std::filesystem::remove(filler);
        EXPECT_TRUE(waitUntil([&] { return handedBack(scene); }, 20));
        stopProgram(program);
        EXPECT_EQ(countOf(readFile(scene.out), settledText), 1u);
        if (full.blocked == nullptr) {
            EXPECT_EQ(countOf(readFile(scene.out), unopenedFileLabel), 0u) << hex(readFile(scene.out).substr(0, 200));
        }
        EXPECT_TRUE(sameBytes(readFile(exchangePath(scene, "Account.txt")), (full.ledgers ? old[0] : "") + accountLine));
        EXPECT_TRUE(sameBytes(readFile(exchangePath(scene, "BusAccount.txt")),
                              (full.ledgers ? old[1] : "") + "20261209\t809\n"));
        EXPECT_TRUE(sameBytes(readFile(exchangePath(scene, "Accumulated.txt")), ""));
        std::system(("umount -l " + mounted).c_str());
    }
}

TEST_F(Faults, AReadErrorInTheMiddleOfTheRecordsSettlesNothingOfThem) {
    // 100,000 records, four reads' worth; the second read fails once. The
    // part read before it is never settled as if the file ended there: the
    // try records nothing, and the next settles the whole day in one line.
    ExchangeDir scene = makeExchangeDir(temp + "/scenes/middle");
    std::string day;
    for (int i = 0; i < 100000; ++i) day += "20261209083001 BUS 0001 1650 CARD001\n";
    writeFile(exchangePath(scene, "Time.txt"), "20261209");
    writeFile(exchangePath(scene, "Accumulated.txt"), day);
    writeFile(exchangePath(scene, "AccountTrigger.txt"), "1");
    Program program = startProgram(*this, scene,
                                   {"strace", "-qq", "-o", "/dev/null", "-P", exchangePath(scene, "Accumulated.txt"),
                                    "-e", "trace=pread64", "-e", "inject=pread64:error=EIO:when=2"});
    ASSERT_TRUE(waitUntil([&] { return handedBack(scene); }, 60));
    stopProgram(program);
    std::string out = readFile(scene.out);
    EXPECT_EQ(countOf(out, line(openFailedRecords)), 1u);
    EXPECT_EQ(countOf(out, settledText), 1u);
    EXPECT_TRUE(sameBytes(readFile(exchangePath(scene, "Account.txt")), "20261209\t126800000\t38200000\t165000000\n"));
    EXPECT_TRUE(sameBytes(readFile(exchangePath(scene, "Accumulated.txt")), ""));
}

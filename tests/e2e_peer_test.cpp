// fare-peer driving the real fare-settle, the way an operator would.
#include "exchange/journal.h"
#include "program.h"
#include "text/text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>

namespace {

using Peer = ExchangeTest;

// The uid handed to runPeer for the reader's runs; it is used as a number, with no lookup of a
// user by name.
constexpr uid_t nobody = 65534;

// fare-peer run as the user nobody, who may read the exchange directory but
// not write it: the tests run as root, who may do anything.
PeerRun runPeerAsNobody(const ExchangeTest& test, const std::vector<std::string>& args) {
    // Only the uid differs from an ordinary run, so a reader's status and output can be compared
    // byte for byte with the same command run as root.
    return runPeer(test, args, nobody);
}

}  // namespace

// Each case is a command line fare-peer must reject: no command at all, missing or non-numeric
// operands, a card that is too long, a mode holding a space, a twenty-digit amount, an option
// without its value, a dashed date, an --exchange path that does not exist. Every one must exit 2,
// print nothing on standard output and exactly one line on standard error beginning "fare-peer: ".
// The checks after the loop show that no case wrote.
TEST_F(Peer, BadInputGetsOneLineAndExitTwoAndWritesNothing) {
    // A record and a date are in place beforehand, so a case that wrote anyway would show in the
    // byte checks after the loop.
    writeFile(path("Accumulated.txt"), "a BUS c 1650 e\n");
    writeFile(path("Time.txt"), "20261209");
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"settle"},
        {"tap"},
        {"tap", "BUS"},
        {"tap", "BUS", "12x"},
        {"tap", "BUS", "1650", "CARD-TOO-LONG"},
        {"tap", "BUS ES", "1650"},
        {"tap", "BUS", "99999999999999999999"},
        {"generate"},
        {"generate", "ten"},
        {"generate", "-5"},
        {"generate", "10", "--mix", "some"},
        {"generate", "10", "--seed"},
        {"generate", "10", "--fast"},
        {"date", "2026-12-09"},
        {"date", "a b"},
        {"wait", "--timeout", "soon"},
        {"request", "now"},
        {"--exchange", "/nonexistent/dir", "request"},
        {"--exchange", "../../Time.txt", "request"},
        {"init"},
    };
    for (const auto& args : cases) {
        std::string shown;
        // Used only to label a failure; the trailing space after the last argument does no harm.
        for (const auto& a : args) shown += a + " ";
        PeerRun run = runPeer(*this, args);
        EXPECT_EQ(run.status, 2) << shown;
        EXPECT_EQ(run.err.rfind("fare-peer: ", 0), 0u) << shown << run.err;
        // Exactly one line end: a message spread over two lines, or one left without its line end,
        // fails.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << shown << run.err;
        EXPECT_TRUE(sameBytes(run.out, "")) << shown;
    }
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), "a BUS c 1650 e\n"));
    EXPECT_TRUE(sameBytes(readFile(path("Time.txt")), "20261209"));
    // No case made a request: the trigger file, never created here, is still absent.
    EXPECT_FALSE(fileExists(path("AccountTrigger.txt")));
}

// An operator's day from an empty directory: init, date, two taps, a request answered through
// wait, then a second day, the ledgers table, and a wait with no program running.
TEST_F(Peer, AnOperatorsSessionFromInitToTwoSettlements) {
    PeerRun init = runPeer(*this, {"init", dir.root});
    ASSERT_EQ(init.status, 0) << init.err;
    EXPECT_NE(init.out.find("request && "), std::string::npos) << init.out;
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "0"));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), ""));
    ASSERT_EQ(runPeer(*this, {"date", "20261209"}).status, 0);
    EXPECT_TRUE(sameBytes(readFile(path("Time.txt")), "20261209\n"));
    ASSERT_EQ(runPeer(*this, {"tap", "BUS", "1650", "C000042"}).status, 0);
    // No card given: the tap is accepted without one, and a TAXI fare is announced as counting
    // toward the total only.
    PeerRun taxi = runPeer(*this, {"tap", "TAXI", "500"});
    ASSERT_EQ(taxi.status, 0);
    EXPECT_NE(taxi.out.find("counts toward the total only"), std::string::npos);
    std::string records = readFile(path("Accumulated.txt"));
    EXPECT_NE(records.find(" BUS 0001 1650 C000042\n"), std::string::npos) << records;

    // Started only after both taps, so its first request finds both records waiting.
    Program program = startProgram(*this, dir);
    ASSERT_EQ(runPeer(*this, {"request"}).status, 0);
    // wait returns once the request is answered and prints each ledger's new line. Worked: total
    // 2150 is 1650 bus plus 500 taxi, and the shares 1268 + 382 make 1650 only, the taxi fare
    // staying out of them.
    PeerRun first = runPeer(*this, {"wait", "--timeout", "30"});
    ASSERT_EQ(first.status, 0) << first.err;
    EXPECT_NE(first.out.find("Account.txt       20261209\t1268\t382\t2150\n"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("BusAccount.txt    20261209\t1268\n"), std::string::npos) << first.out;
    EXPECT_TRUE(sameBytes(readFile(path("AccountSuccess.txt")), "0"));  // set back by wait

    ASSERT_EQ(runPeer(*this, {"date", "20261210"}).status, 0);
    ASSERT_EQ(runPeer(*this, {"tap", "METRO", "300"}).status, 0);
    ASSERT_EQ(runPeer(*this, {"request"}).status, 0);
    PeerRun second = runPeer(*this, {"wait", "--timeout", "30"});
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_NE(second.out.find("MetroAccount.txt  20261210\t759\n"), std::string::npos) << second.out;
    stopProgram(program);

    PeerRun ledgers = runPeer(*this, {"ledgers"});
    EXPECT_EQ(ledgers.status, 0) << ledgers.out;
    // The sum row adds the two days: bus 1268 - 459 = 809, metro 382 + 759 = 1141, total 2150 +
    // 300 = 2450.
    EXPECT_TRUE(sameBytes(ledgers.out,
                          "    #  date                 bus           metro           total\n"
                          "    1  20261209            1268             382            2150\n"
                          "    2  20261210            -459             759             300\n"
                          "  sum                       809            1141            2450\n"
                          "the three ledgers agree\n"));

    // Without a running program, waiting ends in a clear time-out.
    ASSERT_EQ(runPeer(*this, {"request"}).status, 0);
    // The program was stopped above, so nothing answers the request; with no time to wait, the run
    // ends with status 1 and names the time-out.
    PeerRun late = runPeer(*this, {"wait", "--timeout", "0"});
    EXPECT_EQ(late.status, 1);
    EXPECT_NE(late.err.find("no settlement within 0 s"), std::string::npos) << late.err;
}

TEST_F(Peer, TwoMillionGeneratedRecordsSettleToThePeersOwnSumsInLittleMemory) {
    ASSERT_EQ(runPeer(*this, {"init", dir.root}).status, 0);
    // The seed makes the two million records repeatable, and --print-sums gives the peer's own
    // bus, metro and total sums, which peerSums reads back.
    PeerRun generated = runPeer(*this, {"generate", "2000000", "--seed", "42", "--mix", "any", "--print-sums"});
    ASSERT_EQ(generated.status, 0) << generated.err;
    Money sums = peerSums(generated.out);
    ASSERT_EQ(sums.count, 2000000);

    Program program = startProgram(*this, dir);
    ASSERT_EQ(runPeer(*this, {"request"}).status, 0);
    ASSERT_EQ(runPeer(*this, {"wait", "--timeout", "60"}).status, 0);
    stopProgram(program);
    std::string date = readFile(path("Time.txt"));
    date.pop_back();
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")),
                          line(date + "\t" + std::to_string(sums.busShare) + "\t" + std::to_string(sums.metroShare) + "\t" +
                               std::to_string(sums.total))));
    // Every record was settled, so the record file is left empty.
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), ""));
    // The records pass through one block's table: 2 million of them held at
    // once would take 80 MB.
    EXPECT_LT(program.peakKiB, 64 * 1024) << "KiB";
}

TEST_F(Peer, PendingShowsWhereEachLedgersLineIsAndChangesNothing) {
    PeerRun none = runPeer(*this, {"pending"});
    EXPECT_EQ(none.status, 0);
    EXPECT_NE(none.out.find("no settlement pending"), std::string::npos) << none.out;

    // Killed with two lines written; then the overall ledger archived, the
    // metro ledger removed after its line.
    const char* names[] = {"Account.txt", "BusAccount.txt", "MetroAccount.txt"};
    const char* lines[] = {"20261209\t1268\t382\t1650\n", "20261209\t1268\n", "20261209\t382\n"};
    // A journal built by hand as a settler killed in the recording phase would leave it.
    // settled.bytes is 15, the length of "a BUS c 1650 e\n".
    Journal journal{};
    journal.phase = JournalPhase::Recording;
    journal.settled.bytes = 15;
    journal.collapseFrom = -1;
    // The journal keeps the identity of the directory and of each ledger as they are now; that is
    // what later lets pending name Account.txt.1 as the file its line went to after the rename.
    ASSERT_TRUE(identityOf(dirFd, journal.exchange));
    for (int i = 0; i < 3; ++i) {
        writeFile(path(names[i]), "old\t1\n");
        JournalLedger& ledger = journal.ledgers[i];
        ASSERT_TRUE(identityOfPath(dirFd, ledgerNames[i], ledger.file));
        // The ledger's size before its line, which is where the line begins: 6 is the length of
        // "old\t1\n".
        ledger.size = 6;
        ledger.lineLength = std::string(lines[i]).size();
        // The line is copied without a terminator; lineLength holds its byte count, 23 for the
        // account line, 14 for bus and 13 for metro.
        std::copy(lines[i], lines[i] + ledger.lineLength, ledger.line);
    }
    ASSERT_TRUE(writeJournal(exchange, journal));
    // The lines are appended only after the journal is written, the order a settler keeps. Then
    // the account ledger is archived under a new name and the metro ledger is removed together
    // with its line.
    appendFile(path("Account.txt"), lines[0]);
    ASSERT_EQ(std::rename(path("Account.txt").c_str(), path("Account.txt.1").c_str()), 0);
    appendFile(path("BusAccount.txt"), lines[1]);
    appendFile(path("MetroAccount.txt"), lines[2]);
    std::remove(path("MetroAccount.txt").c_str());
    // A copy of the journal as it stands, to show that pending, with or without --resolve, leaves
    // it byte for byte.
    std::string before = readFile(path(".fare-settle.journal"));

    PeerRun shown = runPeer(*this, {"pending"});
    EXPECT_EQ(shown.status, 1);
    EXPECT_NE(shown.out.find("settlement pending in ../..: recording"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("of the file now named Account.txt.1: written"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("of the file now named BusAccount.txt: written"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("of a file no longer in ../.."), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("so the line is not known: nothing on disk tells"), std::string::npos) << shown.out;
    EXPECT_TRUE(sameBytes(readFile(path(".fare-settle.journal")), before));

    // Nothing on disk says whether the metro line is anywhere: refused.
    PeerRun refused = runPeer(*this, {"pending", "--resolve"});
    // The metro line cannot be placed, so --resolve changes nothing and exits 1; the removed
    // ledger is not recreated.
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("not resolved: nothing was changed"), std::string::npos) << refused.out;
    EXPECT_TRUE(sameBytes(readFile(path(".fare-settle.journal")), before));
    EXPECT_FALSE(fileExists(path("MetroAccount.txt")));
}

namespace {

// The lines a settlement of one BUS 1650 record makes in the account, bus and metro ledgers; the
// shares 1268 + 382 make the 1650.
const char* const pendingLines[] = {"20261209\t1268\t382\t1650\n", "20261209\t1268\n", "20261209\t382\n"};

// A settlement of one record cut short after the lines of the ledgers in
// `written` were: its journal, as the settler leaves it.
void cutShortAfter(ExchangeTest& test, std::initializer_list<int> written) {
    writeFile(test.path("Time.txt"), "20261209");
    writeFile(test.path("Accumulated.txt"), "a BUS t 1650 k\n");
    writeFile(test.path("AccountTrigger.txt"), "1");
    Journal journal{};
    journal.phase = JournalPhase::Recording;
    journal.settled.bytes = 15;
    journal.collapseFrom = -1;
    ASSERT_TRUE(identityOf(test.dirFd, journal.exchange));
    ASSERT_TRUE(identityOfPath(test.dirFd, accumulatedName, journal.records));
    ASSERT_TRUE(identityOfPath(test.dirFd, triggerName, journal.trigger));
    for (int i = 0; i < 3; ++i) {
        writeFile(test.path(ledgerNames[i]), "old\t1\n");
        JournalLedger& ledger = journal.ledgers[i];
        ASSERT_TRUE(identityOfPath(test.dirFd, ledgerNames[i], ledger.file));
        ledger.size = 6;
        ledger.lineLength = std::strlen(pendingLines[i]);
        std::memcpy(ledger.line, pendingLines[i], ledger.lineLength);
    }
    ASSERT_TRUE(writeJournal(test.exchange, journal));
    // The lines go on only after the journal, so the indices in `written` say which ledgers' lines
    // reached the disk before the cut.
    for (int i : written) appendFile(test.path(ledgerNames[i]), pendingLines[i]);
}

// The settler holds on the journal until --resolve, refused while it runs,
// settles it; then a restart finishes the settlement.
void resolveAndFinish(ExchangeTest& test) {
    Program held = startProgram(test, test.dir);
    // The settler names a held ledger at every try; two of them show it is retrying and has not
    // moved past the journal.
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(held), ledgerHeldLabel) >= 2; }));
    // A running settler serves the directory, so --resolve is refused with status 1 while it runs.
    PeerRun served = runPeer(test, {"pending", "--resolve"});
    EXPECT_EQ(served.status, 1);
    EXPECT_NE(served.out.find("a settlement program serves ../.."), std::string::npos) << served.out;
    stopProgram(held);
    EXPECT_EQ(countOf(outputOf(held), settledText), 0u);

    PeerRun resolved = runPeer(test, {"pending", "--resolve"});
    EXPECT_EQ(resolved.status, 0) << resolved.out;
    EXPECT_NE(resolved.out.find("resolved: fare-settle finishes the settlement in ../.."), std::string::npos)
        << resolved.out;
    // After the resolve a fresh start finishes the settlement: the journal is removed, the record
    // is gone, the trigger is handed back and success is set.
    Program finishing = startProgram(test, test.dir);
    ASSERT_TRUE(waitUntil([&] { return !fileExists(test.path(journalName)); }));
    stopProgram(finishing);
    EXPECT_TRUE(sameBytes(readFile(test.path("Accumulated.txt")), ""));
    EXPECT_TRUE(sameBytes(readFile(test.path("AccountTrigger.txt")), "0"));
    EXPECT_TRUE(sameBytes(readFile(test.path("AccountSuccess.txt")), "1"));
}

}  // namespace

// A ledger compressed away with its line, as a rotation with compression
// leaves it: the archive holds the line at the journalled byte, so it is
// recorded, and the other two are finished as they were.
TEST_F(Peer, PendingResolveTakesALineFoundInACompressedArchive) {
    cutShortAfter(*this, {0, 1, 2});
    // gzip replaces Account.txt with Account.txt.gz, so the account ledger's line now lives only
    // inside a compressed archive.
    ASSERT_EQ(std::system(("gzip " + path("Account.txt")).c_str()), 0);
    PeerRun shown = runPeer(*this, {"pending"});
    EXPECT_EQ(shown.status, 1);
    EXPECT_NE(shown.out.find("Account.txt.gz holds the line at that byte"), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find("so the line is written"), std::string::npos) << shown.out;
    resolveAndFinish(*this);
    // The archive holds the old line and the settled line once: the line was taken as written, not
    // added again.
    EXPECT_TRUE(sameBytes(commandOutput("gzip -dc " + path("Account.txt.gz")), std::string("old\t1\n") + pendingLines[0]));
    // No new Account.txt is made, since its line was found in the archive.
    EXPECT_FALSE(fileExists(path("Account.txt")));
    for (int i : {1, 2})
        EXPECT_TRUE(sameBytes(readFile(path(ledgerNames[i])), std::string("old\t1\n") + pendingLines[i]));
}

// A ledger moved out of the directory before its line, with the ledger
// before it not reached either: the lines are written in ledger order, so
// its line was not, and goes into the file the name means now.
TEST_F(Peer, PendingResolveWritesALineThatTheOrderOfTheWritesSaysWasNot) {
    cutShortAfter(*this, {0});
    const std::string away = std::filesystem::path(dir.root).parent_path().string() + "/MetroAccount.away";
    // Moved out of the exchange directory, so nothing by its name or identity is left in it.
    ASSERT_EQ(std::rename(path("MetroAccount.txt").c_str(), away.c_str()), 0);
    resolveAndFinish(*this);
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), std::string("old\t1\n") + pendingLines[0]));
    EXPECT_TRUE(sameBytes(readFile(path("BusAccount.txt")), std::string("old\t1\n") + pendingLines[1]));
    EXPECT_TRUE(sameBytes(readFile(path("MetroAccount.txt")), pendingLines[2]));
    // The moved ledger is never touched.
    EXPECT_TRUE(sameBytes(readFile(away), "old\t1\n"));
}

TEST_F(Peer, AReaderOfTheDirectoryCanLookButNotWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a command as another user";
    // Every directory above the exchange directory lets others through.
    ASSERT_EQ(::chmod((dir.root + "/..").c_str(), 0755), 0);
    ASSERT_EQ(runPeer(*this, {"init", dir.root}).status, 0);
    ASSERT_EQ(runPeer(*this, {"date", "20261209"}).status, 0);
    ASSERT_EQ(runPeer(*this, {"tap", "BUS", "1650"}).status, 0);
    writeFile(path("Account.txt"), "20261208\t809\t1141\t1950\n");
    writeFile(path("BusAccount.txt"), "20261208\t809\n");
    writeFile(path("MetroAccount.txt"), "20261208\t1141\n");
    for (const char* name : {"", "/Account.txt", "/BusAccount.txt", "/MetroAccount.txt", "/Accumulated.txt",
                             "/AccountTrigger.txt", "/Time.txt"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir.root + name).c_str(), &st), 0) << name;
        // The directory must be 0755 and each file 0644, so others may read every file but write
        // none.
        ASSERT_EQ(st.st_mode & 0777, *name == '\0' ? 0755u : 0644u) << name;
    }
    std::string records = readFile(path("Accumulated.txt"));

    // What a reader sees is what root sees, served or not.
    auto same = [&](const std::vector<std::string>& args, int status) {
        PeerRun reader = runPeerAsNobody(*this, args);
        PeerRun owner = runPeer(*this, args);
        EXPECT_EQ(reader.status, status) << args[0] << ": " << reader.err;
        EXPECT_EQ(owner.status, status) << args[0] << ": " << owner.err;
        EXPECT_TRUE(sameBytes(reader.out, owner.out)) << args[0];
        EXPECT_TRUE(sameBytes(reader.err, "")) << args[0];
    };
    same({"ledgers"}, 0);
    same({"check"}, 0);
    same({"pending"}, 0);
    // With no program running, status exits 1; once the program has printed its idle text, it
    // exits 0, for reader and root alike.
    same({"status"}, 1);
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), idleText) >= 1; }));
    same({"status"}, 0);
    stopProgram(program);

    // The commands that write are refused before they write anything.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"request"},
                                                  std::vector<std::string>{"tap", "BUS", "1650"},
                                                  std::vector<std::string>{"date"},
                                                  std::vector<std::string>{"wait", "--timeout", "0"},
                                                  std::vector<std::string>{"pending", "--resolve"}}) {
        PeerRun refused = runPeerAsNobody(*this, args);
        EXPECT_EQ(refused.status, 2) << args[0];
        EXPECT_NE(refused.err.find("Permission denied"), std::string::npos) << args[0] << ": " << refused.err;
    }
    // The refused commands left records, trigger and date as they were.
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), records));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "0"));
    EXPECT_TRUE(sameBytes(readFile(path("Time.txt")), "20261209\n"));
}

// The last ledger saved over by an editor after its line, with a backup of
// it from before the settlement beside it: the backup ends where the line
// would begin, which proves nothing, and nothing else tells. Refused, so
// that the line is never written a second time.
TEST_F(Peer, PendingResolveRefusesWhatOnlyABackupWithoutTheLineSuggests) {
    // All three lines are written, and then a backup holding only the old line is set beside the
    // metro ledger. Its saved copy, with the line, is renamed over the ledger as an editor saves,
    // so the ledger no longer has the identity the journal holds.
    cutShortAfter(*this, {0, 1, 2});
    writeFile(path("MetroAccount.txt.bak"), "old\t1\n");
    writeFile(path("Metro.tmp"), readFile(path("MetroAccount.txt")));
    ASSERT_EQ(std::rename(path("Metro.tmp").c_str(), path("MetroAccount.txt").c_str()), 0);
    std::string journal = readFile(path(journalName));

    PeerRun refused = runPeer(*this, {"pending", "--resolve"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.out.find("so the line is not known: nothing on disk tells"), std::string::npos) << refused.out;
    EXPECT_TRUE(sameBytes(readFile(path(journalName)), journal));
    // Refused, so the saved ledger still holds its line once and the journal is unchanged.
    EXPECT_TRUE(sameBytes(readFile(path("MetroAccount.txt")), std::string("old\t1\n") + pendingLines[2]));
}

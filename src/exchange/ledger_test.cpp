// Recording a settlement: the ledger lines, the hand-back, and what happens
// when a file cannot be opened or written.
#include "exchange/exchange.h"
#include "exchange/journal.h"
#include "exchange/settlement.h"
#include "support.h"
#include "text/text.h"

#include <csignal>
#include <filesystem>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <string>
#include <vector>

namespace {

using SettlementRecord = ExchangeTest;

// The read that each test hands to record(); its settled bytes and file are what the settlement
// later cuts from Accumulated.txt, so anything written after this call counts as written after the
// read.
CycleRead takeSnapshot() { return readAsACycle(); }

// What record() gives for a settlement that could not be made ready.
std::string unopened(const char* path) { return std::string("cannot open ") + path; }

// Records a settlement as the cycle does and returns what it printed, or
// unopened(path) when it stopped before the report.
std::string record(const char (&date)[9], const Sums& sums, const CycleRead& snapshot) {
    // Capture starts before anything is opened, so every line that preparing or recording prints
    // ends up in the returned text.
    StdoutCapture capture = startCapture();
    Settlement settlement;
    // A fresh Exchange for each call, so failures noted by one record() are not seen by the next.
    Exchange exchange{openExchangeDir(), {}, {}};
    // Gets the name of the first file that could not be made ready, or nullptr; the settlement is
    // recorded only in the nullptr case, so a failed prepare writes no ledger line.
    const char* failed =
        prepareSettlement(exchange, date, sums, snapshot.settled, snapshot.file, settlement);
    if (failed == nullptr) recordSettlement(exchange, settlement);
    ::close(exchange.dir);
    std::string out = endCapture(capture);
    // Printed text and the unopened name are joined, so a test compares a single string, and a
    // prepare that printed something and then failed shows both.
    return failed == nullptr ? out : out + unopened(failed);
}

// Records as record() does, with every write past `bytes` into a file
// failing (EFBIG, as ENOSPC on a full disk) while it runs.
std::string recordOnAFullDisk(rlim_t bytes, const char (&date)[9], const Sums& sums, const CycleRead& snapshot) {
    rlimit before{};
    ::getrlimit(RLIMIT_FSIZE, &before);
    // Ignored first, because a write past RLIMIT_FSIZE otherwise raises SIGXFSZ and ends the
    // process; with it ignored, the write fails with EFBIG and the code under test sees an
    // ordinary failure.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = before;
    // Only the soft limit is lowered, and the hard limit stays as it was, so setting `before` back
    // afterwards is allowed.
    low.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &low);
    std::string out = record(date, sums, snapshot);
    ::setrlimit(RLIMIT_FSIZE, &before);
    return out;
}

}  // namespace

// No ledger exists yet, so each of the three is created holding one line, split from 1650 as 1268
// and 382. The trigger drops to 0, AccountSuccess.txt is written as 1, Accumulated.txt is emptied,
// and nothing is printed.
TEST_F(SettlementRecord, AFirstSettlementCreatesEveryFile) {
    writeFile(path("AccountTrigger.txt"), "1");
    const char date[9] = "20261209";
    EXPECT_TRUE(sameBytes(record(date, {.total = 1650, .busShare = 1268, .metroShare = 382}, takeSnapshot()), ""));
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), "20261209\t1268\t382\t1650\n"));
    EXPECT_TRUE(sameBytes(readFile(path("BusAccount.txt")), "20261209\t1268\n"));
    EXPECT_TRUE(sameBytes(readFile(path("MetroAccount.txt")), "20261209\t382\n"));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "0"));
    EXPECT_TRUE(sameBytes(readFile(path("AccountSuccess.txt")), "1"));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), ""));
}

TEST_F(SettlementRecord, LaterSettlementsAppendInOrderWithSignsAndEmptyDates) {
    // A stale AccountSuccess.txt with other content is replaced whole rather than appended to, as
    // the last check shows.
    writeFile(path("AccountSuccess.txt"), "0000\n");
    const char first[9] = "20261208";
    const char none[9] = {};
    record(first, {.total = 300, .busShare = -459, .metroShare = 759}, takeSnapshot());
    // 3000000000 does not fit in 32 bits and still comes back exact. The all-NUL date prints as an
    // empty field, so that line begins with a tab, and a negative share keeps its sign.
    record(none, {.total = 3000000000LL, .busShare = 3000000000LL, .metroShare = 0}, takeSnapshot());
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), "20261208\t-459\t759\t300\n\t3000000000\t0\t3000000000\n"));
    EXPECT_TRUE(sameBytes(readFile(path("BusAccount.txt")), "20261208\t-459\n\t3000000000\n"));
    EXPECT_TRUE(sameBytes(readFile(path("MetroAccount.txt")), "20261208\t759\n\t0\n"));
    EXPECT_TRUE(sameBytes(readFile(path("AccountSuccess.txt")), "1"));
}

TEST_F(SettlementRecord, AFileThatCannotOpenStopsTheSettlementBeforeItIsReported) {
    // A directory, a FIFO or a device in a file's place: the first such
    // file in order is named, nothing is written, nothing is left open.
    const char* names[] = {"Account.txt", "BusAccount.txt", "MetroAccount.txt", "Accumulated.txt"};
    const char date[9] = "20261209";
    for (const char* kind : {"directory", "fifo", "device"}) {
        for (const char* blocked : names) {
            SCOPED_TRACE(std::string(blocked) + " as a " + kind);
            // Every file is cleared before each case, so a directory or FIFO left by one case
            // cannot block the next.
            for (const char* name : names) std::filesystem::remove_all(path(name));
            writeFile(path("Accumulated.txt"), "a BUS c 1650 e\n");
            CycleRead snapshot = takeSnapshot();
            writeFile(path("Account.txt"), "20261208\t1\t2\t3\n");
            writeFile(path("AccountTrigger.txt"), "1");
            std::filesystem::remove_all(path(blocked));
            if (kind == std::string("directory")) std::filesystem::create_directory(path(blocked));
            if (kind == std::string("fifo")) {
                ASSERT_EQ(::mkfifo(path(blocked).c_str(), 0644), 0);
            }
            // A symbolic link to /dev/null, so opening by the ledger's name reaches a character
            // device.
            if (kind == std::string("device")) std::filesystem::create_symlink("/dev/null", path(blocked));
            // Counted before recording, so a failure path that leaves a descriptor open shows up
            // as a rise.
            std::size_t open = openDescriptors();

            EXPECT_TRUE(sameBytes(record(date, {.total = 1650, .busShare = 1268, .metroShare = 382}, snapshot),
                                  unopened(blocked)));
            EXPECT_EQ(openDescriptors(), open);
            EXPECT_FALSE(fileExists(path(journalName)));
            // The blocked name is not a regular file and cannot be read as text, so its content is
            // checked only when it is not the one blocked.
            if (std::string(blocked) != "Account.txt") {
                EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), "20261208\t1\t2\t3\n"));
            }
            if (std::string(blocked) != "Accumulated.txt") {
                EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), "a BUS c 1650 e\n"));
            }
            EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));
            EXPECT_FALSE(fileExists(path("AccountSuccess.txt")));
        }
    }
    // Of several, the first in the order they are opened.
    for (const char* name : names) std::filesystem::remove_all(path(name));
    // Account.txt is absent and is simply created. Of the three blocked files, BusAccount.txt is
    // the one named, so it is opened before MetroAccount.txt and Accumulated.txt.
    for (const char* name : {"MetroAccount.txt", "Accumulated.txt", "BusAccount.txt"})
        std::filesystem::create_directory(path(name));
    EXPECT_TRUE(sameBytes(record(date, {.total = 3, .busShare = 1, .metroShare = 2}, takeSnapshot()),
                          unopened("BusAccount.txt")));
}

// The journal write goes past the 64-byte limit, so the journal is named, and neither it nor its
// new copy is left. Account.txt exists but is empty: the ledgers were opened, and created where
// missing, before the journal was written.
TEST_F(SettlementRecord, AJournalThatCannotBeWrittenStopsTheSettlementBeforeItIsReported) {
    const char date[9] = "20261209";
    writeFile(path("Accumulated.txt"), "a BUS c 1650 e\n");
    writeFile(path("AccountTrigger.txt"), "1");
    CycleRead snapshot = takeSnapshot();
    // Written, not only opened: past the size limit, as on a full disk.
    EXPECT_TRUE(sameBytes(recordOnAFullDisk(64, date, {.total = 1650, .busShare = 1268, .metroShare = 382}, snapshot),
                          unopened(journalName)));
    EXPECT_FALSE(fileExists(path(journalName)));
    EXPECT_FALSE(fileExists(path(journalNewName)));
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), ""));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), "a BUS c 1650 e\n"));
}

TEST_F(SettlementRecord, AWriteFailingPastTheReportIsFinishedOnceThereIsRoom) {
    // The full ledger stands at the size limit, so its line is the one
    // write that fails (the room reserved for it ignores the limit, as a
    // write can still fail on a real disk). The settlement is reported and
    // so only goes forward: it holds, the lines already written stay, and
    // once there is room each ledger has its line exactly once.
    const char date[9] = "20261209";
    // Nine-byte lines fill 4096 as far as they can go (455 lines, 4095 bytes), and one '#' brings
    // the file to exactly 4096 with no final line feed.
    const std::string fullLedger = [] {
        std::string s;
        while (s.size() + 9 <= 4096) s += "20261208\n";
        return s + std::string(4096 - s.size(), '#');
    }();
    const char* names[] = {"Account.txt", "BusAccount.txt", "MetroAccount.txt"};
    const char* lines[] = {"20261209\t1268\t382\t1650\n", "20261209\t1268\n", "20261209\t382\n"};
    for (const char* full : names) {
        SCOPED_TRACE(full);
        for (const char* name : names) writeFile(path(name), name == std::string(full) ? fullLedger : "old\t1\n");
        std::filesystem::remove(path("AccountSuccess.txt"));
        writeFile(path("Accumulated.txt"), "a BUS c 1650 e\n");
        writeFile(path("AccountTrigger.txt"), "1");
        CycleRead snapshot = takeSnapshot();

        // The failure comes after the report, so only openFailed is printed, not the cannot-open
        // text. The journal stays, and the trigger and Accumulated.txt are left as they were.
        EXPECT_TRUE(sameBytes(
            recordOnAFullDisk(4096, date, {.total = 1650, .busShare = 1268, .metroShare = 382}, snapshot),
            line(openFailed)));
        EXPECT_TRUE(fileExists(path(journalName)));
        EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), "a BUS c 1650 e\n"));
        EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));
        EXPECT_FALSE(fileExists(path("AccountSuccess.txt")));

        StdoutCapture capture = startCapture();
        // Run on the fixture's exchange with the size limit lifted: the pending settlement is
        // finished from the journal, prints nothing, and removes the journal.
        EXPECT_TRUE(settlePending(exchange));
        EXPECT_TRUE(sameBytes(endCapture(capture), ""));
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(sameBytes(readFile(path(names[i])),
                                  (names[i] == std::string(full) ? fullLedger + "\n" : std::string("old\t1\n")) + lines[i]))
                << names[i];
        EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), ""));
        EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "0"));
        EXPECT_FALSE(fileExists(path(journalName)));
    }
}

TEST_F(SettlementRecord, TheLineGoesIntoTheLedgerTheNameMeansWhenItIsWrittenOnALineOfItsOwn) {
    // Between the report and the record: archived with a new file made in
    // its place, replaced by an editor's copy, or left without a final
    // line feed by an edit.
    const char date[9] = "20261210";
    // Kind 0 archives Account.txt and puts an empty file in its place. Kind 1 swaps in an
    // identical copy and renames BusAccount.txt away. Kind 2 swaps in a copy that has lost its
    // final line feed.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        writeFile(path("Account.txt"), "20261201\t1268\t382\t1650\n");
        std::filesystem::remove(path("Account.txt.1"));
        writeFile(path("Accumulated.txt"), "a BUS c 600 e\n");
        writeFile(path("AccountTrigger.txt"), "1");
        CycleRead snapshot = takeSnapshot();
        StdoutCapture capture = startCapture();
        Settlement settlement;
        ASSERT_EQ(prepareSettlement(exchange, date, {.total = 600, .busShare = 600, .metroShare = 0},
                                    snapshot.settled, snapshot.file, settlement),
                  nullptr);
        std::string live = "20261201\t1268\t382\t1650\n";
        if (kind == 0) {
            std::filesystem::rename(path("Account.txt"), path("Account.txt.1"));
            live = "";
        }
        if (kind == 1) std::filesystem::rename(path("BusAccount.txt"), path("Bus.old"));
        if (kind == 2) live = "20261201\t1268\t382\t1650";
        writeFile(path("Account.txt.new"), live);
        std::filesystem::rename(path("Account.txt.new"), path("Account.txt"));
        recordSettlement(exchange, settlement);
        EXPECT_TRUE(sameBytes(endCapture(capture), ""));
        // Only kind 2's live text lacks a final line feed, so only there does the line arrive with
        // a leading one; kind 0's empty file takes the line as its whole content.
        std::string expected = kind == 2 ? live + "\n20261210\t600\t0\t600\n" : live + "20261210\t600\t0\t600\n";
        EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), expected));
        if (kind == 0) {
            EXPECT_TRUE(sameBytes(readFile(path("Account.txt.1")), "20261201\t1268\t382\t1650\n"));
        }
        if (kind == 1) {
            // BusAccount.txt was renamed to Bus.old, so the name is made again and holds only this
            // line; Bus.old is not written to.
            EXPECT_TRUE(sameBytes(readFile(path("BusAccount.txt")), "20261210\t600\n"));
        }
        // Both names are removed so that each kind starts with BusAccount.txt missing and then
        // created afresh.
        std::filesystem::remove(path("BusAccount.txt"));
        std::filesystem::remove(path("Bus.old"));
    }
}

TEST_F(SettlementRecord, RecordsAppendedAfterTheReadSurviveTheEmptying) {
    const char date[9] = "20261209";
    // A file of one 37-byte record, and one of 5000 (185000 bytes), both followed by a record
    // appended after the read.
    for (std::size_t records : {1, 5000}) {
        SCOPED_TRACE(records);
        std::string settled;
        for (std::size_t i = 0; i < records; ++i) settled += "20261209083001 BUS 0001 1650 CARD001\n";
        writeFile(path("Accumulated.txt"), settled);
        CycleRead snapshot = takeSnapshot();
        std::string late = "20261209090000 METRO 0002 300 CARD002\n";
        appendFile(path("Accumulated.txt"), late);

        EXPECT_TRUE(sameBytes(record(date, {.total = 2, .busShare = 1, .metroShare = 1}, snapshot), ""));
        std::string left = readFile(path("Accumulated.txt"));
        std::size_t dead = deadPrefix(left);
        // The late record must survive intact at the end, and whatever the emptying leaves before
        // it can be no longer than the bytes that were read.
        EXPECT_TRUE(sameBytes(left.substr(dead), late));
        EXPECT_LE(dead, settled.size());
    }
}

TEST_F(SettlementRecord, AFileReplacedSinceTheReadHoldsOneCutIsLeftAlone) {
    const char date[9] = "20261209";
    writeFile(path("Accumulated.txt"), "a BUS c 1650 e\n");
    CycleRead snapshot = takeSnapshot();
    // Swapped by a rename after the read: the new file is not cut, and the journal is kept.
    std::filesystem::rename(path("Accumulated.txt"), path("old.txt"));
    writeFile(path("Accumulated.txt"), "new BUS c 1650 e\nmore BUS c 1650 e\n");
    record(date, {.total = 2, .busShare = 1, .metroShare = 1}, snapshot);
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), "new BUS c 1650 e\nmore BUS c 1650 e\n"));
    EXPECT_TRUE(fileExists(path(journalName)));
    // Removed by hand so the second half starts without a pending settlement.
    std::filesystem::remove(path(journalName));

    snapshot = takeSnapshot();
    writeFile(path("Accumulated.txt"), "x");
    // Rewritten as "x", shorter than what was read: the file is left as it is, and no journal
    // remains.
    record(date, {.total = 2, .busShare = 1, .metroShare = 1}, snapshot);
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), "x"));
    EXPECT_FALSE(fileExists(path(journalName)));
}

// What the next cycle, or a restart from any working directory, does with
// the journal of a settlement that was cut short: every ledger made to hold
// its line once wherever it went, the settled bytes removed by offset from
// any point the removal can stop at, and a journal that is not this
// exchange directory's own left alone.
#include "exchange/accumulated.h"
#include "exchange/exchange.h"
#include "exchange/io.h"
#include "exchange/journal.h"
#include "exchange/removal.h"
#include "exchange/settlement.h"
#include "support.h"
#include "text/text.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using JournalRecovery = ExchangeTest;

const std::string records = "c1 BUS t 1650 k\nc2 METRO t 300 k\n";
const std::string late = "late BUS t 1250 k\n";
const char* const ledgerLines[3] = {"20261209\t809\t1141\t1950\n", "20261209\t809\n", "20261209\t1141\n"};

void prepare(const ExchangeTest& test, const std::string& settled = records) {
    for (const char* name : ledgerNames) writeFile(test.path(name), "old\t1\n");
    writeFile(test.path("Accumulated.txt"), settled);
    writeFile(test.path("AccountTrigger.txt"), "1");
}

// The journal a settlement of what Accumulated.txt holds now writes over
// the ledgers prepare() leaves, each 6 bytes before its line.
Journal journalOf(JournalPhase phase) {
    Journal journal{};
    journal.phase = phase;
    journal.settled = readAsACycle().settled;
    journal.collapseFrom = -1;
    int dir = openExchangeDir();
    EXPECT_TRUE(identityOf(dir, journal.exchange));
    EXPECT_TRUE(identityOfPath(dir, accumulatedName, journal.records));
    EXPECT_TRUE(identityOfPath(dir, triggerName, journal.trigger));
    identityOfPath(dir, successName, journal.success);
    for (int i = 0; i < 3; ++i) {
        JournalLedger& ledger = journal.ledgers[i];
        EXPECT_TRUE(identityOfPath(dir, ledgerNames[i], ledger.file));
        ledger.size = 6;
        ledger.lineLength = std::strlen(ledgerLines[i]);
        std::memcpy(ledger.line, ledgerLines[i], ledger.lineLength);
    }
    ::close(dir);
    return journal;
}

// Accumulated.txt as `pieces` at their offsets, with holes between them
// and up to `size`: what a removal and a power cut can leave.
void writeWithHoles(const ExchangeTest& test, const std::vector<std::pair<std::int64_t, std::string>>& pieces,
                    std::int64_t size) {
    int fd = ::open(test.path("Accumulated.txt").c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    for (const auto& [at, bytes] : pieces)
        ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), at), static_cast<ssize_t>(bytes.size()));
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
}

std::string recover(bool expectDone = true) {
    StdoutCapture capture = startCapture();
    Exchange exchange{openExchangeDir(), {}, {}};
    EXPECT_EQ(settlePending(exchange), expectDone);
    ::close(exchange.dir);
    return endCapture(capture);
}

std::string recordsLeft(const ExchangeTest& test) {
    std::string left = readFile(test.path("Accumulated.txt"));
    return left.substr(deadPrefix(left));
}

void expectLedgersOnce(const ExchangeTest& test) {
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(sameBytes(readFile(test.path(ledgerNames[i])), std::string("old\t1\n") + ledgerLines[i]))
            << ledgerNames[i];
}

void expectHandedBack(const ExchangeTest& test) {
    EXPECT_TRUE(sameBytes(readFile(test.path("AccountTrigger.txt")), "0"));
    EXPECT_TRUE(sameBytes(readFile(test.path("AccountSuccess.txt")), "1"));
    EXPECT_FALSE(fileExists(test.path(journalName)));
}

}  // namespace

TEST_F(JournalRecovery, AJournalReadsBackAsItWasWrittenAndAnEarlierVersionsToo) {
    prepare(*this);
    Journal written = journalOf(JournalPhase::Removed);
    written.ledgers[0].size = -1;
    written.settled.bytes = 123;
    written.settled.openToken = true;
    written.collapseFrom = 123456789012;
    ASSERT_TRUE(writeJournal(exchange, written));
    EXPECT_FALSE(fileExists(path(journalNewName)));
    Journal read{};
    ASSERT_EQ(readJournal(dirFd, journalName, read), JournalFound::Ours);
    EXPECT_EQ(read.phase, JournalPhase::Removed);
    EXPECT_TRUE(sameFile(read.exchange, written.exchange));
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(sameFile(read.ledgers[i].file, written.ledgers[i].file));
        EXPECT_EQ(read.ledgers[i].size, written.ledgers[i].size);
        EXPECT_TRUE(sameBytes(std::string_view(read.ledgers[i].line, read.ledgers[i].lineLength), ledgerLines[i]));
    }
    EXPECT_EQ(read.settled.bytes, 123);
    EXPECT_TRUE(read.settled.openToken);
    EXPECT_TRUE(sameFile(read.records, written.records));
    EXPECT_TRUE(sameFile(read.trigger, written.trigger));
    EXPECT_TRUE(sameFile(read.success, written.success));
    EXPECT_FALSE(read.anyTrigger);
    EXPECT_EQ(read.collapseFrom, 123456789012);

    // The earlier version's journal, kept in the working directory: its
    // phases come to these two, and it knew no trigger file.
    std::string old = "fare-settle journal 2\nphase recorded\nexchange 5 6 7\n"
                      "ledger Account.txt 1 2 3 6 6f6b0a\nledger BusAccount.txt 1 2 3 6 -\n"
                      "ledger MetroAccount.txt 1 2 3 6 -\nsettled 33 99 6331\nrecords 0 0 0 punch -1\nend\n";
    writeFile(oldJournalName, old);
    ASSERT_EQ(readJournal(AT_FDCWD, oldJournalName, read), JournalFound::Ours);
    EXPECT_EQ(read.phase, JournalPhase::Recording);
    EXPECT_EQ(read.settled.bytes, 33);
    EXPECT_TRUE(read.anyTrigger);
    EXPECT_EQ(read.records.inode, 0u);
    EXPECT_TRUE(sameBytes(std::string_view(read.ledgers[0].line, read.ledgers[0].lineLength), "ok\n"));
}

TEST_F(JournalRecovery, NoJournalChangesNothing) {
    prepare(*this);
    EXPECT_TRUE(sameBytes(recover(), ""));
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), "old\t1\n"));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));
}

TEST_F(JournalRecovery, AJournalNotOfThisExchangeDirectoryTouchesNothingAndSaysSo) {
    // Copied in with the files of another exchange directory, of a version
    // not known, or not a journal at all: nothing is written, removed or
    // handed back, and it stays for the operator.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        prepare(*this);
        Journal journal = journalOf(JournalPhase::Recording);
        if (kind == 0) journal.exchange.inode += 1;
        ASSERT_TRUE(writeJournal(exchange, journal));
        std::string text = readFile(path(journalName));
        if (kind == 1) text.replace(text.find("journal 3"), 9, "journal 9");
        if (kind == 2) text.resize(text.size() / 2);
        writeFile(path(journalName), text);
        EXPECT_TRUE(sameBytes(recover(false), line(journalForeignText)));
        for (const char* name : ledgerNames) EXPECT_TRUE(sameBytes(readFile(path(name)), "old\t1\n")) << name;
        EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), records));
        EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));
        EXPECT_TRUE(sameBytes(readFile(path(journalName)), text));
    }
}

TEST_F(JournalRecovery, EveryLedgerEndsWithItsLineOnceWhereverItWentOrTheSettlementHolds) {
    // One ledger, the bus ledger, in each state a kill, a power cut or an
    // operator can leave it in; the other two hold their lines already.
    const std::string bus = ledgerLines[1];
    struct Case {
        const char* what;
        std::string content;  // of the journalled file
        bool movedAway;       // renamed to BusAccount.txt.1, no new file
        bool removed;         // and then gone, as a compressing rotation leaves it
        bool finished;
    };
    const Case cases[] = {
        {"line never written", "old\t1\n", false, false, true},
        {"line written", "old\t1\n" + bus, false, false, true},
        {"size kept, bytes lost", "old\t1\n" + std::string(bus.size(), '\0'), false, false, true},
        {"part of the line, then NULs", "old\t1\n" + bus.substr(0, 4) + std::string(3, '\0'), false, false, true},
        {"archived with its line", "old\t1\n" + bus, true, false, true},
        {"archived before its line", "old\t1\n", true, false, true},
        {"archived with its line, then gone", "old\t1\n" + bus, true, true, false},
        {"other bytes where the line goes", "old\t1\n20261209\t808\n", false, false, false},
        {"grown past its line", "old\t1\n" + bus + "more\t5\n", false, false, true},
        {"cut shorter", "old\t", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        prepare(*this);
        writeFile(path("Account.txt"), std::string("old\t1\n") + ledgerLines[0]);
        writeFile(path("MetroAccount.txt"), std::string("old\t1\n") + ledgerLines[2]);
        Journal journal = journalOf(JournalPhase::Recording);
        ASSERT_TRUE(writeJournal(exchange, journal));
        writeFile(path("BusAccount.txt"), c.content);
        ::unlink(path("BusAccount.txt.1").c_str());
        if (c.movedAway) {
            ASSERT_EQ(::rename(path("BusAccount.txt").c_str(), path("BusAccount.txt.1").c_str()), 0);
        }
        if (c.removed) ::unlink(path("BusAccount.txt.1").c_str());
        std::string out = recover(c.finished);
        if (!c.finished) {
            std::string why(c.removed ? ledgerMissingText : ledgerChangedText);
            EXPECT_TRUE(sameBytes(out, std::string(ledgerHeldLabel) + "BusAccount.txt" + line(why)));
            EXPECT_TRUE(fileExists(path(journalName)));
            EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));
            EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), records));
            if (!c.movedAway) {
                EXPECT_TRUE(sameBytes(readFile(path("BusAccount.txt")), c.content));
            }
            continue;
        }
        EXPECT_TRUE(sameBytes(out, ""));
        expectHandedBack(*this);
        EXPECT_TRUE(sameBytes(recordsLeft(*this), ""));
        EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), std::string("old\t1\n") + ledgerLines[0]));
        EXPECT_TRUE(sameBytes(readFile(path("MetroAccount.txt")), std::string("old\t1\n") + ledgerLines[2]));
        // The line once, in the live ledger or the archive, not both.
        std::string live = readFile(path("BusAccount.txt")), archive = readFile(path("BusAccount.txt.1"));
        if (!c.movedAway) {
            EXPECT_TRUE(sameBytes(live, c.content.size() > 6 + bus.size() ? c.content : "old\t1\n" + bus));
        }
        if (c.movedAway && c.content.find(bus) != std::string::npos) {
            EXPECT_TRUE(sameBytes(archive, "old\t1\n" + bus));
            EXPECT_FALSE(fileExists(path("BusAccount.txt")));
        }
        if (c.movedAway && c.content.find(bus) == std::string::npos) {
            EXPECT_TRUE(sameBytes(archive, "old\t1\n"));
            EXPECT_TRUE(sameBytes(live, bus));
        }
    }
}

TEST_F(JournalRecovery, AJournalFromAnEarlierVersionInTheWorkingDirectoryIsFinished) {
    prepare(*this);
    Journal journal = journalOf(JournalPhase::Recording);
    ASSERT_TRUE(writeJournal(exchange, journal));
    // Rewritten as the earlier version wrote it, where it kept it.
    std::string text = readFile(path(journalName));
    ::unlink(path(journalName).c_str());
    text.replace(text.find("journal 3"), 9, "journal 2");
    text.replace(text.find("phase recording"), 15, "phase appending");
    std::size_t records_ = text.find("\nrecords");
    std::size_t end = text.find("\nend");
    text = text.substr(0, records_) + "\nsettled " + std::to_string(journal.settled.bytes) +
           " 1 -\nrecords 0 0 0 punch -1" + text.substr(end);
    writeFile(oldJournalName, text);
    appendFile(path("BusAccount.txt"), ledgerLines[1]);  // one line went out before it was cut short
    EXPECT_TRUE(sameBytes(recover(), ""));
    expectLedgersOnce(*this);
    expectHandedBack(*this);
    EXPECT_FALSE(fileExists(oldJournalName));
    EXPECT_TRUE(sameBytes(recordsLeft(*this), ""));
}

TEST_F(JournalRecovery, ARemovalStoppedAtAnyStepIsFinishedOnce) {
    // Every state the removal passes through, as a kill or a power cut can
    // leave it: nothing yet; part of the settled bytes punched; all of
    // them; a collapse that shifted part of the survivors (a hole between
    // them); one that shifted all of them but kept the old size (their
    // last block's zeros, then a hole); a whole collapse. Each time the
    // survivors, and only they, are left, and read as themselves.
    std::string settled;
    while (settled.size() < 300000) settled += "c1 BUS t 1650 k\n";
    std::string after;
    while (after.size() < 3 * 4096 + 100) after += "n" + std::to_string(after.size()) + " METRO t 300 k\n";
    const auto s = static_cast<std::int64_t>(settled.size());
    const std::int64_t whole = s / 4096 * 4096, z = s + static_cast<std::int64_t>(after.size());
    const std::string zeros(static_cast<std::size_t>(s - whole), '\0');
    const std::string front = zeros + after;  // what a whole collapse leaves
    for (int step = 0; step <= 5; ++step) {
        // The journal says "removed" once every settled byte is dead on
        // disk, before anything moves.
        for (JournalPhase phase : {JournalPhase::Recording, JournalPhase::Removed}) {
            if ((phase == JournalPhase::Recording) != (step <= 1) && step != 2) continue;
            SCOPED_TRACE("step " + std::to_string(step) + " phase " + std::to_string(static_cast<int>(phase)));
            prepare(*this, settled);
            writeFile(path("Account.txt"), std::string("old\t1\n") + ledgerLines[0]);
            writeFile(path("BusAccount.txt"), std::string("old\t1\n") + ledgerLines[1]);
            writeFile(path("MetroAccount.txt"), std::string("old\t1\n") + ledgerLines[2]);
            Journal journal = journalOf(phase);
            appendFile(path("Accumulated.txt"), after);
            journal.collapseFrom = step >= 3 ? z : -1;
            if (step == 1) writeWithHoles(*this, {{8192, settled.substr(8192)}, {s, after}}, z);
            if (step == 2) writeWithHoles(*this, {{whole, zeros + after}}, z);
            // Shifted by the leaf: the first two blocks of survivors moved.
            if (step == 3) writeWithHoles(*this, {{0, front.substr(0, 8192)}, {whole + 8192, front.substr(8192)}}, z);
            if (step == 4) writeWithHoles(*this, {{0, front}}, z);
            if (step == 5) writeWithHoles(*this, {{0, front}}, z - whole);
            ASSERT_TRUE(writeJournal(exchange, journal));
            EXPECT_TRUE(sameBytes(recover(), ""));
            expectLedgersOnce(*this);
            expectHandedBack(*this);
            EXPECT_TRUE(sameBytes(recordsLeft(*this).substr(0, 40), after.substr(0, 40)));

            // A record appended now is read in step with the survivors,
            // even one that begins with white space, so that a NUL byte
            // left before it would be a token of its own.
            appendFile(path("Accumulated.txt"), "\n" + late);
            CycleRead left = readAsACycle();
            const auto survivors = std::count(after.begin(), after.end(), '\n');
            EXPECT_EQ(left.count, survivors + 1);
            EXPECT_EQ(left.sums.total, 300 * survivors + 1250);
            EXPECT_EQ(left.sums.metroShare, 759 * survivors + 200);
        }
    }
}

TEST_F(JournalRecovery, BytesAppendedAfterARemovalAreNeverStruckIdenticalOnesIncluded) {
    // The settled bytes were made dead and the file cut to zero; then a
    // peer tapped the very same records again. Redone from the journal's
    // last word, the removal leaves them: they are known by their offset,
    // and a cut is only ever made of a file holding dead bytes alone.
    prepare(*this);
    writeFile(path("Account.txt"), std::string("old\t1\n") + ledgerLines[0]);
    writeFile(path("BusAccount.txt"), std::string("old\t1\n") + ledgerLines[1]);
    writeFile(path("MetroAccount.txt"), std::string("old\t1\n") + ledgerLines[2]);
    Journal journal = journalOf(JournalPhase::Removed);
    ASSERT_TRUE(writeJournal(exchange, journal));
    writeFile(path("Accumulated.txt"), records);  // same inode: cut, then the same bytes appended
    EXPECT_TRUE(sameBytes(recover(), ""));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), records));
    expectLedgersOnce(*this);
    expectHandedBack(*this);
}

TEST_F(JournalRecovery, ARecordFileReplacedSinceTheReadHoldsOneCutShorterIsLeftAlone) {
    // Replaced (a copy renamed over it): the settled bytes are in a file
    // that was never read, and only their content would say where; the
    // settlement holds rather than guess.
    prepare(*this);
    ASSERT_TRUE(writeJournal(exchange, journalOf(JournalPhase::Recording)));
    ASSERT_EQ(::rename(path("Accumulated.txt").c_str(), path("old.txt").c_str()), 0);
    writeFile(path("Accumulated.txt"), records + late);
    EXPECT_TRUE(sameBytes(recover(false), line(recordsReplacedText) + line(openFailed)));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), records + late));
    EXPECT_TRUE(fileExists(path(journalName)));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));

    // Cut shorter than what was settled, by someone else: nothing there
    // can be told apart, so nothing is struck; the settlement finishes.
    prepare(*this);
    ASSERT_TRUE(writeJournal(exchange, journalOf(JournalPhase::Recording)));
    writeFile(path("Accumulated.txt"), late);
    EXPECT_TRUE(sameBytes(recover(), line(settledChangedText)));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), late));
    expectHandedBack(*this);

    // Copied and cut in place (the same file), then longer records appended
    // by peers: the settled bytes are no longer where they were read, and
    // the new records there are left whole.
    const std::string newer = "n1 BUS t 1250 k\nn2 BUS t 1250 k\nn3 BUS t 1250 k\n";
    prepare(*this);
    ASSERT_TRUE(writeJournal(exchange, journalOf(JournalPhase::Recording)));
    ASSERT_EQ(::truncate(path("Accumulated.txt").c_str(), 0), 0);
    appendFile(path("Accumulated.txt"), newer);
    EXPECT_TRUE(sameBytes(recover(), line(settledChangedText)));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), newer));
    expectLedgersOnce(*this);
    expectHandedBack(*this);

    // A punch that a power cut left half done: NULs among the settled
    // bytes are the removal's own, and it goes on.
    prepare(*this);
    ASSERT_TRUE(writeJournal(exchange, journalOf(JournalPhase::Recording)));
    appendFile(path("Accumulated.txt"), late);
    int fd = ::open(path("Accumulated.txt").c_str(), O_WRONLY);
    ASSERT_EQ(::pwrite(fd, std::string(7, '\0').data(), 7, static_cast<off_t>(records.size() - 12)), 7);
    ::close(fd);
    EXPECT_TRUE(sameBytes(recover(), ""));
    EXPECT_TRUE(sameBytes(recordsLeft(*this), late));
    expectLedgersOnce(*this);
    expectHandedBack(*this);
}

TEST_F(JournalRecovery, ARequestMadeAfterTheHandBackIsNeverAnsweredByARestart) {
    // Handed back, then a peer asked again before the journal went: the
    // trigger is now another file, and keeps its 1.
    prepare(*this);
    writeFile(path("Account.txt"), std::string("old\t1\n") + ledgerLines[0]);
    writeFile(path("BusAccount.txt"), std::string("old\t1\n") + ledgerLines[1]);
    writeFile(path("MetroAccount.txt"), std::string("old\t1\n") + ledgerLines[2]);
    Journal journal = journalOf(JournalPhase::Removed);
    ASSERT_TRUE(writeJournal(exchange, journal));
    ASSERT_TRUE(replaceFile(exchange, triggerName, ".t", "0"));
    ASSERT_TRUE(replaceFile(exchange, successName, ".s", "1"));
    // The next requester sets the success flag back and asks, in place.
    writeFile(path("AccountSuccess.txt"), "0");
    writeFile(path("AccountTrigger.txt"), "1");
    EXPECT_TRUE(sameBytes(recover(), ""));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));
    EXPECT_TRUE(sameBytes(readFile(path("AccountSuccess.txt")), "0")) << "told done before its records were settled";
    EXPECT_FALSE(fileExists(path(journalName)));

    // Cut short between the two: the trigger answered, the success flag
    // not yet written, and written by the restart.
    prepare(*this);
    writeFile(path("AccountSuccess.txt"), "0");
    ASSERT_TRUE(writeJournal(exchange, journalOf(JournalPhase::Removed)));
    ASSERT_TRUE(replaceFile(exchange, triggerName, ".t", "0"));
    EXPECT_TRUE(sameBytes(recover(), ""));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "0"));
    EXPECT_TRUE(sameBytes(readFile(path("AccountSuccess.txt")), "1"));
}

TEST_F(JournalRecovery, AJournalThatCannotBeFinishedStaysAndBlocks) {
    prepare(*this);
    ASSERT_TRUE(writeJournal(exchange, journalOf(JournalPhase::Recording)));
    ::unlink(path("Accumulated.txt").c_str());
    ASSERT_EQ(::mkdir(path("Accumulated.txt").c_str(), 0755), 0);
    EXPECT_TRUE(sameBytes(recover(false), line(openFailed)));
    EXPECT_TRUE(fileExists(path(journalName)));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));
}

TEST_F(JournalRecovery, ASettlementLeavesNoJournalAndAnOpenLastTokenNoted) {
    // The last record's last token reaches the end of the file: the bytes
    // a peer adds to it later are part of it, and read so.
    for (bool open : {false, true}) {
        SCOPED_TRACE(open ? "open" : "closed");
        std::string content = open ? records + "c3 BUS t 700 k" : records;
        writeFile(path("Accumulated.txt"), content);
        writeFile(path("AccountTrigger.txt"), "1");
        CycleRead read = readAsACycle();
        EXPECT_EQ(read.settled.bytes, static_cast<std::int64_t>(content.size()));
        EXPECT_EQ(read.settled.openToken, open);
        const char date[9] = "20261209";
        StdoutCapture capture = startCapture();
        Settlement settlement;
        FileIdentity file{};
        ASSERT_TRUE(identityOfPath(dirFd, accumulatedName, file));
        ASSERT_EQ(prepareSettlement(exchange, date, read.sums, read.settled, file, settlement), nullptr);
        recordSettlement(exchange, settlement);
        EXPECT_TRUE(sameBytes(endCapture(capture), ""));
        EXPECT_FALSE(fileExists(path(journalName)));
        EXPECT_FALSE(fileExists(path(journalNewName)));
        // Nothing else had it open: cut to nothing, as before.
        EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), ""));
        EXPECT_EQ(continuesSettledToken(dirFd, file), open);
        ::unlink(path("Account.txt").c_str());
    }
}

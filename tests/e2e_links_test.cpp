// The real program, run as root, with a link in place of a file it writes,
// cuts or punches: a symbolic link, or a second hard link to a file outside
// the exchange directory. The file outside is never touched; the request
// waits, on the screen that names the file, until the link is gone.
#include "exchange/journal.h"
#include "program.h"
#include "text/text.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using Links = ExchangeTest;

const std::string& records = twoRecords;
const std::string& accountLine = twoRecordsLine;

void prepare(const ExchangeTest& test) { requestTwoRecords(test); }

// A file of someone else's beside the exchange directory, with what such a
// file would hold: records, ledger lines, a flag.
std::string outsideBytes(const std::string& file) {
    if (file == "Accumulated.txt") return "x9 BUS t 99999 k\nx8 METRO t 777 k\n";
    if (file == "AccountTrigger.txt") return "1";
    if (file == "AccountSuccess.txt") return "0";
    return "20261101\t1\t2\t3\n";
}

// What a peer would put back in place of the link, as a plain file; the
// journal's temporary file is the program's own and is simply removed.
std::string plainBytes(const std::string& file) {
    if (file == "Accumulated.txt") return records;
    if (file == "AccountTrigger.txt") return "1";
    if (file == "AccountSuccess.txt") return "0";
    return "";
}

struct Linked {
    const char* file;
    const char* kind;  // "symlink" or "hardlink"
};
void PrintTo(const Linked& linked, std::ostream* out) { *out << linked.file << " as a " << linked.kind; }
class LinkedFile : public ExchangeTest, public ::testing::WithParamInterface<Linked> {};

TEST_P(LinkedFile, TheFileOutsideIsNeverTouchedAndTheRequestWaitsUntilThePlainFileIsBack) {
    const std::string file = GetParam().file;
    const bool journal = file == journalNewName;
    const std::string where = path(file);
    const std::string outside = fs::path(dir.root).parent_path().string() + "/outside.txt";
    const std::string before = outsideBytes(file);
    prepare(*this);
    writeFile(outside, before);
    fs::remove(where);
    if (GetParam().kind == std::string("symlink"))
        fs::create_symlink(outside, where);
    else
        ASSERT_EQ(::link(outside.c_str(), where.c_str()), 0);

    // No report: the failure line and the file's name, every three seconds.
    const std::string shown = journal ? journalName : file;
    const std::string attempt = line(openFailed) + std::string(unopenedFileLabel) + shown + "\n";
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), attempt) >= 2; }));
    EXPECT_EQ(countOf(outputOf(program), settledText), 0u);
    EXPECT_TRUE(sameBytes(readFile(outside), before));
    for (const char* ledger : {"Account.txt", "BusAccount.txt", "MetroAccount.txt"}) {
        if (file == ledger) continue;
        std::string now = readFile(path(ledger));
        EXPECT_TRUE(now == "" || now == "<missing>") << ledger << ": " << hex(now);
    }
    if (file != "Accumulated.txt") {
        EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), records));
    }
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));
    if (file != "AccountSuccess.txt") {
        EXPECT_FALSE(fileExists(path("AccountSuccess.txt")));
    }
    EXPECT_FALSE(fileExists(path(journalName)));

    // The plain file takes the link's place in one rename, so that the
    // program never sees the name missing in between.
    if (journal) {
        fs::remove(where);
    } else {
        writeFile(path("plain.tmp"), plainBytes(file));
        ASSERT_EQ(std::rename(path("plain.tmp").c_str(), where.c_str()), 0);
    }
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir); }));
    stopProgram(program);
    EXPECT_EQ(countOf(outputOf(program), settledText), 1u);
    expectSettledOnce(*this);
    EXPECT_TRUE(sameBytes(readFile(outside), before));
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    EachFile, LinkedFile,
    ::testing::Values(Linked{"Accumulated.txt", "symlink"}, Linked{"Accumulated.txt", "hardlink"},
                      Linked{"Account.txt", "symlink"}, Linked{"MetroAccount.txt", "hardlink"},
                      Linked{"AccountTrigger.txt", "hardlink"}, Linked{"AccountSuccess.txt", "symlink"},
                      Linked{"AccountSuccess.txt", "hardlink"}, Linked{journalNewName, "symlink"},
                      Linked{journalNewName, "hardlink"}),
    [](const auto& test) {
        std::string file = test.param.file;
        std::string name = file.substr(0, file.find('.'));
        if (file == journalNewName) name = "JournalNew";
        return name + "_" + test.param.kind;
    });

// A trigger reached only through a symbolic link is a trigger that cannot
// be read: no request is seen, as with a missing one, and nothing is
// written through the link.
TEST_F(Links, ATriggerThatIsASymbolicLinkIsNoRequestUntilItIsAPlainFile) {
    prepare(*this);
    std::string outside = fs::path(dir.root).parent_path().string() + "/outside.txt";
    writeFile(outside, "1");
    fs::remove(path("AccountTrigger.txt"));
    fs::create_symlink(outside, path("AccountTrigger.txt"));
    Program program = startProgram(*this, dir);
    std::string idle = line(openFailedRequest) + std::string(idleText);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), idle) >= 3; }));
    EXPECT_EQ(countOf(outputOf(program), settledText), 0u);
    EXPECT_TRUE(sameBytes(readFile(outside), "1"));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), records));
    EXPECT_FALSE(fileExists(path("Account.txt")));
    EXPECT_FALSE(fileExists(path("AccountSuccess.txt")));

    writeFile(path("plain.tmp"), "1");
    ASSERT_EQ(std::rename(path("plain.tmp").c_str(), path("AccountTrigger.txt").c_str()), 0);
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir); }));
    stopProgram(program);
    EXPECT_EQ(countOf(outputOf(program), settledText), 1u);
    expectSettledOnce(*this);
    EXPECT_TRUE(sameBytes(readFile(outside), "1"));
}

}  // namespace

// Opening exchange files: what a link in a file's place lets through, and
// what it never does to the file it leads to.
#include "exchange/io.h"
#include "support.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

using OpenFile = ExchangeTest;

const std::string outsideBytes = "a BUS c 1650 e\nb METRO c 300 e\n";

// A file beside the exchange directory, as a root-owned file elsewhere.
std::string outsideFile(const ExchangeTest& test) {
    std::string outside = fs::path(test.dir.root).parent_path().string() + "/outside.txt";
    writeFile(outside, outsideBytes);
    return outside;
}

// -1 and the errno it left, or the descriptor's number, closed.
struct Opened {
    int fd;
    int error;
};
Opened tryOpen(const std::string& path, int flags) {
    errno = 0;
    int fd = openFile(AT_FDCWD, path.c_str(), flags);
    Opened opened{fd, fd < 0 ? errno : 0};
    if (fd >= 0) closeFile(fd);
    return opened;
}

const int writingFlags[] = {O_WRONLY, O_RDWR, O_WRONLY | O_APPEND | O_CREAT, O_RDWR | O_CREAT,
                            O_WRONLY | O_CREAT | O_TRUNC};

}  // namespace

TEST_F(OpenFile, ASymbolicLinkInAFilesPlaceIsNeverOpenedNorItsTargetTouched) {
    std::string outside = outsideFile(*this);
    fs::create_symlink(outside, path("Accumulated.txt"));
    for (int flags : writingFlags) {
        SCOPED_TRACE(flags);
        Opened opened = tryOpen(path("Accumulated.txt"), flags);
        EXPECT_EQ(opened.fd, -1);
        EXPECT_EQ(opened.error, ELOOP);
    }
    Opened read = tryOpen(path("Accumulated.txt"), O_RDONLY);
    EXPECT_EQ(read.fd, -1);
    EXPECT_EQ(read.error, ELOOP);
    EXPECT_FALSE(writeWholeFile(AT_FDCWD, path("Accumulated.txt").c_str(), "1"));
    EXPECT_TRUE(sameBytes(readFile(outside), outsideBytes));

    // A link to nowhere is not a way to create a file outside either.
    std::string nowhere = fs::path(dir.root).parent_path().string() + "/created.txt";
    fs::create_symlink(nowhere, path("AccountSuccess.txt"));
    EXPECT_FALSE(writeWholeFile(AT_FDCWD, path("AccountSuccess.txt").c_str(), "1"));
    EXPECT_EQ(tryOpen(path("AccountSuccess.txt"), O_WRONLY | O_APPEND | O_CREAT).error, ELOOP);
    EXPECT_FALSE(fileExists(nowhere));
}

TEST_F(OpenFile, AFileWithASecondHardLinkIsReadButNeverWrittenCutOrEmptied) {
    std::string outside = outsideFile(*this);
    ASSERT_EQ(::link(outside.c_str(), path("Accumulated.txt").c_str()), 0);
    for (int flags : writingFlags) {
        SCOPED_TRACE(flags);
        Opened opened = tryOpen(path("Accumulated.txt"), flags);
        EXPECT_EQ(opened.fd, -1);
        EXPECT_EQ(opened.error, EMLINK);
    }
    // O_TRUNC in open() itself would have emptied it before any check.
    EXPECT_FALSE(writeWholeFile(AT_FDCWD, path("Accumulated.txt").c_str(), "0"));
    EXPECT_TRUE(sameBytes(readFile(outside), outsideBytes));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), outsideBytes));
    EXPECT_GE(tryOpen(path("Accumulated.txt"), O_RDONLY).fd, 0);

    // Once the second name is gone, the same file is written as any other.
    ASSERT_EQ(::unlink(outside.c_str()), 0);
    EXPECT_TRUE(writeWholeFile(AT_FDCWD, path("Accumulated.txt").c_str(), "0"));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), "0"));
}

TEST_F(OpenFile, PlainFilesAreTruncatedAndDirectoriesFollowedAsBefore) {
    writeFile(path("AccountTrigger.txt"), "1\n2\n3\n");
    EXPECT_TRUE(writeWholeFile(AT_FDCWD, path("AccountTrigger.txt").c_str(), "0"));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "0"));
    EXPECT_TRUE(writeWholeFile(AT_FDCWD, path("AccountSuccess.txt").c_str(), "1"));
    EXPECT_TRUE(sameBytes(readFile(path("AccountSuccess.txt")), "1"));

    // An exchange directory reached through a link, at its end or on the
    // way: a directory is only locked and synced, so its links are taken.
    std::string top = fs::path(dir.root).parent_path().string();
    fs::create_directory_symlink(dir.root, top + "/linked");
    for (const std::string& linked : {top + "/linked", top + "/linked/", top + "/linked/run/settle/../../"}) {
        SCOPED_TRACE(linked);
        int fd = openFile(AT_FDCWD, linked.c_str(), O_RDONLY | O_DIRECTORY);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(syncDirectory(fd));
        closeFile(fd);
    }
    EXPECT_TRUE(writeWholeFile(AT_FDCWD, (top + "/linked/AccountTrigger.txt").c_str(), "1"));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));
}

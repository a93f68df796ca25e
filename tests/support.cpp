/*
 * Implements the shared test helpers. SetUp makes a temporary directory, builds the exchange tree
 * in it, enters the working directory and opens the exchange directory, so the program's code run
 * in-process finds its files through "../../". TearDown undoes this in reverse order, first
 * killing any children the test left running. The remaining functions read and write files
 * exactly, compare bytes with a hex window, capture file descriptor 1 to a temporary file, run the
 * program's own record-reading steps under that capture, and keep a fare oracle written apart from
 * the program.
 */
#include "support.h"

#include "exchange/removal.h"

#include "Cycle.h"
#include "exchange/accumulated.h"
#include "text/text.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

ExchangeDir makeExchangeDir(const std::string& base) {
    ExchangeDir dir{base + "/exchange", base + "/exchange/run/settle", base + "/stdout", base + "/stderr"};
    fs::remove_all(dir.root);
    fs::create_directories(dir.work);
    return dir;
}

int openExchangeDir() { return ::open(exchangeDirPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

void ExchangeTest::SetUp() {
    temp = (fs::temp_directory_path() / "fare-test-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, hence the writable data().
    if (::mkdtemp(temp.data()) == nullptr) std::abort();
    dir = makeExchangeDir(temp);
    previous = fs::current_path().string();
    // The working directory must change before openExchangeDir, which opens the exchange directory
    // relative to it.
    fs::current_path(dir.work);
    dirFd = openExchangeDir();
    if (dirFd < 0) std::abort();
    // `exchange` shares dirFd rather than holding its own, so TearDown's single close covers both.
    exchange = Exchange{dirFd, {}, {}};
}

void ExchangeTest::TearDown() {
    for (pid_t pid : running) {
        // Only children not yet waited for are still ours to kill; each
        // leads a process group, which takes strace in front of it too.
        if (::waitpid(pid, nullptr, WNOHANG) == 0) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
    ::close(dirFd);
    // The old working directory is restored before removal, so the process is not left inside a
    // deleted directory.
    fs::current_path(previous);
    std::error_code ignored;
    // The error_code keeps a failed removal from throwing out of TearDown.
    fs::remove_all(temp, ignored);
}

std::size_t openDescriptors() {
    // Only a difference between two calls means anything: any descriptor the iterator holds while
    // counting is present both times.
    return static_cast<std::size_t>(
        std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}));
}

std::string line(std::string_view text) { return std::string(text) + "\n"; }

std::string exchangePath(const ExchangeDir& dir, std::string_view name) {
    return dir.root + "/" + std::string(name);
}

void writeFile(const std::string& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void appendFile(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
    // ASSERT returns from this void helper on failure, before the write.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

bool fileExists(const std::string& path) {
    std::error_code ignored;
    // symlink_status makes a dangling symlink count as existing.
    return fs::exists(fs::symlink_status(path, ignored));
}

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        // High nibble then low: byte 0x4A prints as "4A", and bytes are separated by spaces.
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

::testing::AssertionResult sameBytes(std::string_view actual, std::string_view expected) {
    if (actual == expected) return ::testing::AssertionSuccess();
    std::size_t at = 0;
    while (at < actual.size() && at < expected.size() && actual[at] == expected[at]) ++at;
    auto window = [at](std::string_view s) {
        // The window starts up to 16 bytes before the first difference and shows 48 bytes. With
        // the difference at 40, bytes 24 to 71 are shown.
        std::size_t from = at > 16 ? at - 16 : 0;
        return hex(s.substr(from, 48));
    };
    return ::testing::AssertionFailure()
           << "bytes differ at offset " << at << " (actual " << actual.size() << " bytes, expected "
           << expected.size() << ")\n  actual:   " << window(actual)
           << "\n  expected: " << window(expected);
}

StdoutCapture startCapture() {
    // Flushing first keeps earlier buffered output out of the capture file.
    flushConsole();
    StdoutCapture capture;
    capture.path = (fs::temp_directory_path() / "fare-stdout-XXXXXX").string();
    int fd = ::mkstemp(capture.path.data());
    // The real fd 1 is kept in `saved`. After dup2 the temporary descriptor is no longer needed,
    // because fd 1 now refers to the file.
    capture.saved = ::dup(1);
    ::dup2(fd, 1);
    ::close(fd);
    return capture;
}

std::string endCapture(StdoutCapture& capture) {
    // The flush must come before dup2, or buffered text would reach the real standard output
    // instead of the file.
    flushConsole();
    ::dup2(capture.saved, 1);
    ::close(capture.saved);
    std::string out = readFile(capture.path);
    ::unlink(capture.path.c_str());
    return out;
}

CycleRead readAsACycle(bool settling, bool continued) {
    CycleRead read;
    StdoutCapture capture = startCapture();
    AccumulatedSnapshot snapshot{};
    // A descriptor of its own, closed before reading, leaves the test's dirFd untouched.
    Exchange exchange{openExchangeDir(), {}, {}};
    dataCount(exchange, snapshot);
    snapshot.continued =
        continued || (settling && snapshot.opened && continuesSettledToken(exchange.dir, snapshot.file));
    ::close(exchange.dir);
    // Only settling divides records into sums; otherwise the records are skipped and only counted.
    if (settling)
        readAndDivide(snapshot, read.sums);
    else
        skipAccumulated(snapshot);
    read.out = endCapture(capture);
    read.count = snapshot.recordCount;
    read.undivided = snapshot.undividedCount;
    read.settled = snapshot.settled;
    read.file = snapshot.file;
    return read;
}

std::size_t deadPrefix(std::string_view bytes) {
    std::size_t n = 0;
    while (n < bytes.size() && (bytes[n] == '\0' || bytes[n] == ' ' || (bytes[n] >= '\t' && bytes[n] <= '\r'))) ++n;
    return n;
}

OracleShares oracleShares(std::string_view mode, long long amount) {
    OracleShares m;
    // The first share goes to the record's own carrier and the second to the other one. BUS 1650
    // gives bus 1268 and metro 382, and METRO 300 gives metro 759 and bus -459. Together they make
    // bus 809, metro 1141 and total 1950. A pair not listed leaves both shares at zero.
    auto split = [&](long long own, long long other, bool isBus) {
        (isBus ? m.bus : m.metro) += own;
        (isBus ? m.metro : m.bus) += other;
    };
    bool isBus = mode == "BUS";
    if (isBus && amount >= 100 && amount <= 700) split(amount, 0, true);
    else if (mode == "METRO" && amount == 200) split(200, 0, false);
    else if (mode == "METRO" && amount == 300) split(759, -459, false);
    else if (mode == "METRO" && amount == 600) split(1008, -408, false);
    else if ((isBus || mode == "METRO") && amount == 1050) split(1050, 0, isBus);
    else if ((isBus || mode == "METRO") && amount == 1250) split(1050, 200, isBus);
    else if ((isBus || mode == "METRO") && amount == 1650) split(1268, 382, isBus);
    else if ((isBus || mode == "METRO") && amount == 1750) split(1470, 280, isBus);
    return m;
}

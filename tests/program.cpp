/*
 * Runs the settle program and its peer as child processes for the exchange tests, reaps them, lays
 * out and reads back the exchange directory, and reads money sums from ledgers, records and peer
 * output. startProgram adds each pid to the test's running list under its lock. waitExit and
 * stopProgram reap the child through reaped, which sets pid to -1, so a later wait or stop returns
 * -1 at once. prepareExchange resets the directory to the old ledgers plus the given records and
 * trigger, and atRest, handedBack and exchangeFiles check what a run left there.
 */
#include "program.h"

#include "launch.h"
#include "peer/peer.h"
#include "text/text.h"

#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

Program startProgram(ExchangeTest& test, const ExchangeDir& dir, const std::vector<std::string>& prefix,
                     const char* term, const std::vector<std::string>& arguments) {
    // The flag built from a non-empty prefix tells stopProgram to signal the whole process group,
    // so that a signal reaches the program behind the prefix.
    Program program{0, dir.out, dir.err, 0, !prefix.empty()};
    program.pid = launchSettle(dir.work, dir.out, dir.err, term, prefix, arguments);
    // The running list is shared through test.lock, so the pid is added while the lock is held.
    std::lock_guard<std::mutex> guard(test.lock);
    test.running.push_back(program.pid);
    return program;
}

std::string outputOf(const Program& program) { return readFile(program.out); }

PeerRun runPeer(const ExchangeTest& test, const std::vector<std::string>& args, uid_t as) {
    // Unique names: tests may run several peers at once from threads.
    std::string out = test.temp + "/peer-out-XXXXXX";
    std::string err = test.temp + "/peer-err-XXXXXX";
    ::close(::mkstemp(out.data()));
    ::close(::mkstemp(err.data()));
    pid_t pid = ::fork();
    if (pid == 0) {
        int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        ::dup2(o, 1);
        ::dup2(e, 2);
        // Opened before the user changes: the build tree may sit where that
        // user cannot pass (a package build's private temp directory), and
        // the program, not the path to it, is what is run.
        int program = ::open(FARE_PEER, O_RDONLY | O_CLOEXEC);
        // The groups, then the gid, then the uid are changed, because once setuid drops privilege
        // the other two calls would fail. Exit codes 125, 126 and 127 tell a failed user change, a
        // failed chdir and a failed exec apart.
        if (as != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(as) != 0 || ::setuid(as) != 0)) ::_exit(125);
        if (::chdir(test.dir.work.c_str()) != 0) ::_exit(126);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(FARE_PEER));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::fexecve(program, argv.data(), environ);
        ::_exit(127);
    }
    int status = 0;
    rusage usage{};
    ::wait4(pid, &status, 0, &usage);
    // A peer ended by a signal reports exit code -1; its peak memory comes from ru_maxrss of the
    // reaped child.
    PeerRun run{WIFEXITED(status) ? WEXITSTATUS(status) : -1, readFile(out), readFile(err), usage.ru_maxrss};
    ::unlink(out.c_str());
    ::unlink(err.c_str());
    // As in reaped below, a sanitizer report fails the test even when the exit code looks right.
    EXPECT_EQ(run.err.find("Sanitizer"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("runtime error"), std::string::npos) << run.err;
    return run;
}

namespace {

// A sanitizer report or a crash must fail the test that saw it, even when
// the files happen to look right.
void reaped(Program& program, const rusage& usage) {
    program.peakKiB = usage.ru_maxrss;
    program.pid = -1;
    std::string err = readFile(program.err);
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

}  // namespace

int waitExit(Program& program, double seconds) {
    if (program.pid <= 0) return -1;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        int status = 0;
        rusage usage{};
        // Polls with WNOHANG every 5 ms and returns the raw wait status. On timeout it returns -1
        // and keeps pid, so the caller can still kill and reap the child.
        if (::wait4(program.pid, &status, WNOHANG, &usage) == program.pid) {
            reaped(program, usage);
            return status;
        }
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

int stopProgram(Program& program, int signal) {
    if (program.pid <= 0) return -1;
    pid_t pid = program.pid;
    // The process group when strace stands in front of the program, so that
    // the signal reaches the program too; otherwise the program alone, as an
    // operator's kill reaches it, and not the clear it may be running.
    ::kill(program.prefixed ? -pid : pid, signal);
    // If the program has not stopped within 20 seconds, the group is killed and reaped with a
    // blocking wait, so no child outlives the test.
    int status = waitExit(program, 20);
    if (status == -1) {
        ADD_FAILURE() << "the program did not stop on signal " << signal;
        ::kill(-pid, SIGKILL);
        rusage usage{};
        ::wait4(pid, &status, 0, &usage);
        reaped(program, usage);
    }
    // The status is returned even when this check fails, so the caller can inspect it.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal)
        << "the program did not end by signal " << signal << ", wait status " << status;
    return status;
}

void prepareExchange(const ExchangeDir& dir, const std::string& records, const std::string& trigger) {
    // Leftovers of an earlier run are cleared so that no journal or success file leaks into the
    // next test; removing a file that is not there is no error.
    for (const char* name : {".fare-settle.journal", ".fare-settle.journal.new", ".fare-settle.continues",
                             ".AccountTrigger.txt.new", ".AccountSuccess.txt.new", "AccountSuccess.txt",
                             "Account.txt.1"})
        std::filesystem::remove(exchangePath(dir, name));
    writeFile(exchangePath(dir, "Account.txt"), oldAccount);
    writeFile(exchangePath(dir, "BusAccount.txt"), oldBus);
    writeFile(exchangePath(dir, "MetroAccount.txt"), oldMetro);
    writeFile(exchangePath(dir, "Time.txt"), "20261209");
    writeFile(exchangePath(dir, "Accumulated.txt"), records);
    writeFile(exchangePath(dir, "AccountTrigger.txt"), trigger);
}

std::string exchangeFiles(const ExchangeDir& dir) {
    std::string all;
    for (const char* name : {"Account.txt", "Account.txt.1", "BusAccount.txt", "MetroAccount.txt", "Accumulated.txt",
                             "AccountTrigger.txt", "AccountSuccess.txt", ".fare-settle.journal",
                             ".fare-settle.continues"})
        all += std::string(name) + ": " + hex(readFile(exchangePath(dir, name))) + "\n";
    return all;
}

bool atRest(const ExchangeDir& dir) {
    // All three must hold: no journal, a trigger that is not "1", and the idle text already
    // printed.
    return !fileExists(exchangePath(dir, ".fare-settle.journal")) &&
           readFile(exchangePath(dir, "AccountTrigger.txt")) != "1" && readFile(dir.out).find(idleText) != std::string::npos;
}

void requestSettlement(const ExchangeDir& dir) {
    writeFile(exchangePath(dir, "AccountSuccess.txt"), "0");
    writeFile(exchangePath(dir, "AccountTrigger.txt"), "1");
}

bool handedBack(const ExchangeDir& dir) {
    return readFile(exchangePath(dir, "AccountSuccess.txt")) == "1" &&
           readFile(exchangePath(dir, "AccountTrigger.txt")) == "0" &&
           !fileExists(exchangePath(dir, ".fare-settle.journal")) && !fileExists(dir.work + "/fare-settle.journal");
}

Money plus(Money a, const Money& b) {
    a.total += b.total;
    a.busShare += b.busShare;
    a.metroShare += b.metroShare;
    a.count += b.count;
    return a;
}

bool sameSums(const Sums& a, const Sums& b) {
    return a.total == b.total && a.busShare == b.busShare && a.metroShare == b.metroShare;
}

std::string sumsText(const Sums& sums) {
    return std::to_string(sums.total) + " (bus " + std::to_string(sums.busShare) + ", metro " +
           std::to_string(sums.metroShare) + ")";
}

Money peerSums(const std::string& out) {
    Money sums;
    // Reads the words after "records " as alternating labels and numbers: count, total, bus share,
    // metro share. Without that word, all sums stay zero.
    std::size_t at = out.find("records ");
    if (at == std::string::npos) return sums;
    std::string word;
    std::istringstream in(out.substr(at));
    in >> word >> sums.count >> word >> sums.total >> word >> sums.busShare >> word >> sums.metroShare;
    return sums;
}

Money ledgerMoney(const ExchangeDir& dir) {
    // A ledger that is not there holds no line.
    auto ledger = [&](const char* name) {
        std::string text = readFile(exchangePath(dir, name));
        // readFile reports an absent file as "<missing>", which would otherwise be parsed as
        // ledger text.
        return text == "<missing>" ? std::string() : text;
    };
    LedgerCheck check = checkLedgers(ledger(accountName), ledger(busAccountName), ledger(metroAccountName));
    // The sums come from the checked rows and the count is the row count; only the first problem
    // found is kept.
    return {sumRows(check.rows), static_cast<long long>(check.rows.size()),
            check.problems.empty() ? "" : check.problems.front()};
}

Money fare(std::string_view mode, long long amount) {
    OracleShares shares = oracleShares(mode, amount);
    return {{amount, shares.bus, shares.metro}, 1, ""};
}

Money moneyLeft(const ExchangeDir& dir) {
    Money money;
    // A removal's dead prefix (holes, NULs) reads as white space.
    std::string records = readFile(exchangePath(dir, "Accumulated.txt"));
    std::istringstream in(records.substr(deadPrefix(records)));
    std::string id, mode, code, card;
    long long amount = 0;
    while (in >> id >> mode >> code >> amount >> card) money = plus(money, fare(mode, amount));
    return money;
}

std::string commandOutput(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

bool waitUntil(const std::function<bool()>& ready, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline, so that a condition which became true during the final
    // sleep still counts.
    return ready();
}

std::size_t countOf(std::string_view haystack, std::string_view needle) {
    std::size_t count = 0;
    // Matches do not overlap, because the search resumes past each match: "aa" counts 2 in "aaaa",
    // not 3.
    for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
         at = haystack.find(needle, at + needle.size()))
        ++count;
    return count;
}

::testing::AssertionResult repeats(std::string_view out, std::string_view unit) {
    // For example, 10 bytes of output with a 4-byte unit fail here before any cycle is compared.
    if (unit.empty() || out.size() < unit.size() || out.size() % unit.size() != 0)
        return ::testing::AssertionFailure()
               << out.size() << " bytes are no whole number of " << unit.size()
               << "-byte cycles; they begin " << hex(out.substr(0, 64));
    for (std::size_t at = 0; at < out.size(); at += unit.size()) {
        // The first differing cycle is reported with its offset, so one bad cycle fails the whole
        // output.
        if (out.substr(at, unit.size()) != unit)
            return ::testing::AssertionFailure()
                   << "cycle at offset " << at << " differs:\n  actual:   "
                   << hex(out.substr(at, unit.size())) << "\n  expected: " << hex(unit);
    }
    return ::testing::AssertionSuccess();
}

std::string reportBytes(long long total, long long bus, long long metro) {
    auto sum = [](std::string_view label, long long value) {
        return std::string(label) + std::to_string(value) + " \n";
    };
    // Each sum line is its label, the value and a space before the newline, so 809 is written as
    // "809 \n" after the bus label.
    return std::string(settledText) + "\n" + sum(totalLabel, total) + sum(busLabel, bus) +
           sum(metroLabel, metro);
}

void requestTwoRecords(const ExchangeTest& test) {
    writeFile(test.path("Time.txt"), "20261209");
    writeFile(test.path("Accumulated.txt"), twoRecords);
    writeFile(test.path("AccountTrigger.txt"), "1");
}

void expectSettledOnce(const ExchangeTest& test) {
    EXPECT_TRUE(sameBytes(readFile(test.path("Account.txt")), twoRecordsLine));
    EXPECT_TRUE(sameBytes(readFile(test.path("BusAccount.txt")), "20261209\t809\n"));
    EXPECT_TRUE(sameBytes(readFile(test.path("MetroAccount.txt")), "20261209\t1141\n"));
    EXPECT_TRUE(sameBytes(readFile(test.path("Accumulated.txt")), ""));
    EXPECT_TRUE(sameBytes(readFile(test.path("AccountTrigger.txt")), "0"));
    EXPECT_TRUE(sameBytes(readFile(test.path("AccountSuccess.txt")), "1"));
}

std::string ownLines(const std::string& err) {
    std::string own;
    std::size_t start = 0;
    while (start < err.size()) {
        std::size_t end = err.find('\n', start);
        end = end == std::string::npos ? err.size() : end + 1;
        // 13 is the length of "fare-settle: ", so only lines the program wrote itself are kept and
        // sanitizer or tracer lines are dropped. A last line without a newline is kept whole.
        if (err.compare(start, 13, "fare-settle: ") == 0) own += err.substr(start, end - start);
        start = end;
    }
    return own;
}

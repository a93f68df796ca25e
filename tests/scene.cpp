/*
 * Sets up one exchange directory per scene and runs the settlement program in it without changing
 * the process's working directory, so several scenes can run from threads. makeScene builds the
 * tree, startIn launches the program in it, and stopIn or endsWithin end it through its process
 * group. handedBack and requestIn read and write the trigger and success files that a request and
 * its answer go through. ledgerMoney and moneyLeft turn the three ledgers and the leftover records
 * into Money, so a test can compare what was settled plus what is left against what was requested.
 */
#include "scene.h"

#include "launch.h"
#include "support.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

Scene makeScene(const std::string& parent, const std::string& name) {
    Scene scene;
    std::string base = parent + "/" + name;
    // Whatever an earlier run left under `base` is removed, so stale ledgers or journals cannot
    // show up in this scene.
    fs::remove_all(base);
    scene.root = base + "/exchange";
    // The working directory sits two levels below root, so the program's "../../" paths land in
    // the exchange directory.
    scene.work = scene.root + "/run/settle";
    scene.out = base + "/stdout";
    fs::create_directories(scene.work);
    return scene;
}

std::string inScene(const Scene& scene, std::string_view file) { return scene.root + "/" + std::string(file); }

pid_t startIn(const Scene& scene, const std::vector<std::string>& prefix) {
    // Standard error is thrown away, and the null TERM leaves the variable unset.
    return launchSettle(scene.work, scene.out, "/dev/null", nullptr, prefix);
}

bool endsWithin(pid_t pid, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // Polls every 10 ms with WNOHANG; a successful waitpid also reaps the child, so no later
        // wait is needed.
        if (::waitpid(pid, &status, WNOHANG) == pid) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

void stopIn(pid_t pid) {
    ::kill(-pid, SIGTERM);
    if (!endsWithin(pid, 20)) ADD_FAILURE() << "the program did not stop on SIGTERM";
}

bool handedBack(const Scene& scene) {
    return readFile(inScene(scene, "AccountSuccess.txt")) == "1" &&
           readFile(inScene(scene, "AccountTrigger.txt")) == "0" && !fileExists(inScene(scene, ".fare-settle.journal")) &&
           !fileExists(scene.work + "/fare-settle.journal");
}

void requestIn(const Scene& scene) {
    writeFile(inScene(scene, "AccountSuccess.txt"), "0");
    writeFile(inScene(scene, "AccountTrigger.txt"), "1");
}

namespace {

// The numbers after the date of every line; false on a torn line.
bool ledgerLines(const std::string& text, std::size_t fields, std::vector<std::vector<long long>>& lines) {
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // A last line without its line feed counts as torn, not as a short line.
        if (end == std::string::npos) return false;
        std::string line = text.substr(at, end - at);
        at = end + 1;
        // Only the numbers after the first tab are checked; the date before it is not read.
        std::size_t tab = line.find('\t');
        if (tab == std::string::npos) return false;
        std::vector<long long> numbers;
        std::istringstream in(line.substr(tab + 1));
        long long n = 0;
        while (in >> n) numbers.push_back(n);
        // A wrong count fails, and so does trailing text: for "1\t2x", 2 is read, the next read
        // stops at x without reaching the end, and eof stays false.
        if (numbers.size() != fields || !in.eof()) return false;
        lines.push_back(numbers);
    }
    return true;
}

}  // namespace

Money ledgerMoney(const Scene& scene) {
    Money money;
    // A ledger that is not there holds no line.
    auto ledger = [&](const char* name) {
        std::string text = readFile(inScene(scene, name));
        // readFile's "<missing>" marker is mapped to empty text, which ledgerLines accepts as zero
        // lines.
        return text == "<missing>" ? std::string() : text;
    };
    std::vector<std::vector<long long>> account, bus, metro;
    if (!ledgerLines(ledger("Account.txt"), 3, account) || !ledgerLines(ledger("BusAccount.txt"), 1, bus) ||
        !ledgerLines(ledger("MetroAccount.txt"), 1, metro)) {
        money.fault = "a torn or malformed ledger line";
        return money;
    }
    if (bus.size() != account.size() || metro.size() != account.size()) {
        money.fault = "the ledgers hold different numbers of lines";
        return money;
    }
    for (std::size_t i = 0; i < account.size(); ++i) {
        // Account.txt's columns are bus, metro, total, so "20261209\t809\t1141\t1950" adds 809,
        // 1141 and 1950. A mismatch is recorded but summing goes on, and a later differing line
        // overwrites the message.
        if (bus[i][0] != account[i][0] || metro[i][0] != account[i][1])
            money.fault = "line " + std::to_string(i + 1) + " differs between the ledgers";
        money.bus += account[i][0];
        money.metro += account[i][1];
        money.total += account[i][2];
    }
    money.lines = account.size();
    return money;
}

Money fare(std::string_view mode, long long amount) {
    Money m;
    m.total = amount;
    // A mode and amount that oracleShares does not list give zero shares, while the total keeps
    // the amount.
    OracleShares shares = oracleShares(mode, amount);
    m.bus = shares.bus;
    m.metro = shares.metro;
    return m;
}

Money moneyLeft(const Scene& scene) {
    Money money;
    // A removal's dead prefix (holes, NULs) reads as white space.
    std::string records = readFile(inScene(scene, "Accumulated.txt"));
    // Skipping the dead prefix lets the stream start at the first live record.
    std::istringstream in(records.substr(deadPrefix(records)));
    std::string id, mode, code, card;
    long long amount = 0;
    // Each record is five fields. The loop stops at the first amount that is not a number or at a
    // partial record at the end, so only whole records are counted.
    while (in >> id >> mode >> code >> amount >> card) {
        Money m = fare(mode, amount);
        money.total += m.total;
        money.bus += m.bus;
        money.metro += m.metro;
        ++money.lines;
    }
    return money;
}

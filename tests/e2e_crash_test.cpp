// A settlement cut short at every mutating system call it makes, on the
// quiet path (nothing appended during it) and on the busy one (a settled
// part over 256 KiB, records appended during the report): killed there and
// started again, or failed there with EIO or ENOSPC and left to go on.
// Either way, after one more request, every amount ever appended is in the
// ledgers exactly once and the three ledgers agree line by line.
//
// strace counts each system call apart, so the points are numbered per
// call from a recorded run: the N-th write, the N-th fsync, and so on, each
// struck alone.
#include "program.h"
#include "text/text.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string mutating = "write,pwrite64,fsync,ftruncate,fallocate,renameat,unlinkat";

struct Point {
    std::string call;
    int n;               // the n-th call of that name
    std::string target;  // what it wrote, for the failure message
    // Whether a failure there must show on the screen: every one does but
    // a ledger's room taken again after the report, which the settlement
    // no longer needs (the journal already holds its lines), so that
    // failing it changes nothing and stops nothing.
    bool said = true;
};

// The money a scene's peers appended, and what is appended while the
// report is on the screen.
struct Load {
    std::string settled;
    std::string late;
    Money money;
};

Load loadFor(bool busy) {
    Load load;
    auto add = [&](std::string& to, const std::string& id, const char* mode, long long amount) {
        to += id + " " + mode + " t " + std::to_string(amount) + " k\n";
        load.money = plus(load.money, fare(mode, amount));
    };
    if (!busy) {
        add(load.settled, "c1", "BUS", 1650);
        add(load.settled, "c2", "METRO", 300);
        return load;
    }
    for (int i = 0; load.settled.size() < 300 * 1024; ++i)
        add(load.settled, "c" + std::to_string(i), i % 2 == 0 ? "BUS" : "METRO", i % 2 == 0 ? 1650 : 300);
    for (int i = 0; i < 40; ++i) add(load.late, "late" + std::to_string(i), "BUS", 1250);
    return load;
}

// Runs one settlement with `inject` (none when empty), appending the late
// records once the report shows, then as many restarts and one more request
// as it takes; returns what is wrong, or nothing.
std::string settleThrough(ExchangeTest& test, const ExchangeDir& scene, const Load& load, const std::string& inject,
                          bool kill, const std::string& log = "/dev/null", bool said = true) {
    prepareExchange(scene, load.settled);
    std::vector<std::string> prefix = {"strace", "-qq", "-y", "-o", log, "-e", "trace=" + mutating};
    if (!inject.empty()) prefix.insert(prefix.end(), {"-e", "inject=" + inject});
    Program program = startProgram(test, scene, prefix);
    if (!load.late.empty()) {
        waitUntil([&] { return readFile(scene.out).find(settledText) != std::string::npos; }, 20);
        appendFile(exchangePath(scene, "Accumulated.txt"), load.late);
    }
    if (kill) {
        if (waitExit(program, 20) == -1) {
            stopProgram(program, SIGKILL);
            return "the kill never came";
        }
        program = startProgram(test, scene);
    }
    if (!waitUntil([&] { return handedBack(scene); }, 40)) {
        stopProgram(program);
        return "the first request was never handed back";
    }
    requestSettlement(scene);
    bool answered = waitUntil([&] { return handedBack(scene); }, 40);
    stopProgram(program);
    std::string out = readFile(scene.out);
    if (!answered) return "the second request was never handed back";

    Money ledgers = ledgerMoney(scene);
    Money left = moneyLeft(scene);
    Money expected = plus(load.money, {{3, 1, 2}, 0, ""});  // the old line
    if (!ledgers.fault.empty()) return ledgers.fault;
    if (ledgers.count != 3) return std::to_string(ledgers.count) + " ledger lines, where 3 are due";
    if (!sameSums(plus(ledgers, left), expected))
        return "ledgers " + sumsText(ledgers) + " plus left " + sumsText(left) + " are not " + sumsText(expected);
    if (left.count != 0) return std::to_string(left.count) + " records left after the last request";
    if (!kill && !inject.empty() && said && out.find(openFailed) == std::string::npos &&
        out.find(settledChangedText) == std::string::npos)
        return "no failure line on the screen";
    return "";
}

// The mutating calls of one settlement on files of the scene, numbered per
// call as strace counts them, from a run with no fault.
std::vector<Point> pointsOf(ExchangeTest& test, const ExchangeDir& scene, const Load& load) {
    std::string log = scene.out + ".trace";
    EXPECT_EQ(settleThrough(test, scene, load, "", false, log), "");
    std::ifstream in(log);
    std::string line;
    std::map<std::string, int> seen;
    std::vector<Point> points;
    bool last = false, journalled = false;
    while (std::getline(in, line)) {
        std::size_t paren = line.find('(');
        if (paren == std::string::npos || line.compare(0, 3, "---") == 0) continue;
        std::string call = line.substr(0, paren);
        int n = ++seen[call];
        // Files of the scene only: the console's writes are no step. The
        // exchange files are named relative to the exchange directory's
        // descriptor, which strace shows by its path; the earlier
        // version's journal relative to the working directory.
        std::size_t at = line.find(scene.root);
        bool ours = line.find("fare-settle.") != std::string::npos;
        bool reserve = call == "fallocate" && line.find("PUNCH") == std::string::npos &&
                       line.find("COLLAPSE") == std::string::npos;
        if (at != std::string::npos || call == "renameat" || (call == "unlinkat" && ours))
            points.push_back({call, n, line.substr(0, 120), !(reserve && journalled)});
        if (call == "renameat" && line.find(".fare-settle.journal") != std::string::npos) journalled = true;
        // The settlement ends with the journal's removal, made durable by an
        // fsync of the exchange directory.
        if (last && call == "fsync") break;
        if (call == "unlinkat" && line.find("\".fare-settle.journal\"") != std::string::npos) last = true;
    }
    return points;
}

void strikeEveryPoint(ExchangeTest& test, const std::string& how, bool kill) {
    int tried = 0;
    std::string perPath;
    for (bool busy : {false, true}) {
        Load load = loadFor(busy);
        std::vector<Point> points = pointsOf(test, makeExchangeDir(test.temp + "/record"), load);
        std::map<std::string, int> byCall;
        for (const Point& p : points) ++byCall[p.call];
        perPath += std::string(busy ? "; busy " : "quiet ") + std::to_string(points.size()) + " (";
        for (const auto& [call, n] : byCall)
            perPath += call + " " + std::to_string(n) + (call == byCall.rbegin()->first ? ")" : ", ");
        EXPECT_GE(points.size(), busy ? 25u : 22u);
        std::atomic<std::size_t> next{0};
        std::vector<std::thread> workers;
        for (int w = 0; w < 8; ++w) {
            workers.emplace_back([&, w] {
                ExchangeDir scene = makeExchangeDir(test.temp + "/w" + std::to_string(w));
                for (std::size_t i; (i = next++) < points.size();) {
                    const Point& p = points[i];
                    std::string inject = p.call + ":" + how + ":when=" + std::to_string(p.n);
                    std::string fault = settleThrough(test, scene, load, inject, kill, "/dev/null", p.said);
                    std::lock_guard<std::mutex> guard(test.lock);
                    ++tried;
                    EXPECT_EQ(fault, "") << (busy ? "busy: " : "quiet: ") << inject << " at " << p.target;
                }
            });
        }
        for (std::thread& t : workers) t.join();
    }
    std::printf("%s: %d points struck: %s\n", how.c_str(), tried, perPath.c_str());
}

using Crash = ExchangeTest;

}  // namespace

TEST_F(Crash, AKillAtEveryStepIsFinishedOnRestart) { strikeEveryPoint(*this, "signal=SIGKILL", true); }

TEST_F(Crash, AnIOErrorAtEveryStepLosesNothingOnceItStops) { strikeEveryPoint(*this, "error=EIO", false); }

TEST_F(Crash, AFullDiskAtEveryStepLosesNothingOnceItStops) { strikeEveryPoint(*this, "error=ENOSPC", false); }

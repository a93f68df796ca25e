// Money is conserved under load: two peers append fares without pause and
// a third requests settlements every few seconds, while fare-settle runs.
// Nothing appended may be lost or counted twice, and the three ledgers must
// agree line by line.
#include "program.h"

#include <algorithm>
#include <atomic>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Soak = ExchangeTest;

constexpr auto soakTime = std::chrono::seconds(75);

}  // namespace

TEST_F(Soak, NothingIsLostOrCountedTwiceUnderLoad) {
    ASSERT_EQ(runPeer(*this, {"init", dir.root}).status, 0);
    Program program = startProgram(*this, dir);
    auto deadline = std::chrono::steady_clock::now() + soakTime;
    std::atomic<bool> failed{false};
    Money appended[2];
    std::thread appenders[2];
    for (int a = 0; a < 2; ++a) {
        appenders[a] = std::thread([&, a] {
            for (int round = 0; std::chrono::steady_clock::now() < deadline; ++round) {
                std::string seed = std::to_string(a * 1000000 + round);
                PeerRun run = runPeer(*this, {"generate", "2000", "--seed", seed, "--mix", "any", "--print-sums"});
                if (run.status != 0) {
                    failed = true;
                    return;
                }
                appended[a] = plus(appended[a], peerSums(run.out));
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    // What a settlement leaves in front of the records that came after it
    // is less than a block where whole blocks can be collapsed away.
    struct statfs fsInfo {};
    ASSERT_EQ(::statfs(dir.root.c_str(), &fsInfo), 0);
    bool collapses = fsInfo.f_type != TMPFS_MAGIC;
    std::size_t maxDead = 0;
    int settlements = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        ASSERT_EQ(runPeer(*this, {"request"}).status, 0);
        PeerRun wait = runPeer(*this, {"wait", "--timeout", "60"});
        ASSERT_EQ(wait.status, 0) << wait.err;
        ++settlements;
        std::string now = readFile(path("Accumulated.txt"));
        std::size_t dead = deadPrefix(now);
        maxDead = std::max(maxDead, dead);
        if (collapses) {
            EXPECT_LT(dead, static_cast<std::size_t>(fsInfo.f_bsize)) << "after settlement " << settlements;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (std::thread& t : appenders) t.join();
    ASSERT_FALSE(failed);
    // A last settlement takes what the appenders left.
    ASSERT_EQ(runPeer(*this, {"request"}).status, 0);
    ASSERT_EQ(runPeer(*this, {"wait", "--timeout", "60"}).status, 0);
    ++settlements;
    stopProgram(program);

    Money expected = plus(appended[0], appended[1]);
    std::string left = readFile(path("Accumulated.txt"));
    EXPECT_EQ(deadPrefix(left), left.size()) << "records left unsettled";
    Money recorded = ledgerMoney(dir);
    EXPECT_EQ(recorded.fault, "");
    EXPECT_TRUE(sameSums(recorded, expected)) << sumsText(recorded) << " recorded, " << sumsText(expected) << " appended";
    EXPECT_EQ(recorded.count, settlements);
    PeerRun ledgers = runPeer(*this, {"ledgers"});
    EXPECT_EQ(ledgers.status, 0) << ledgers.out;
    std::printf("soak: %d settlements, %lld records, total %lld, nothing lost or doubled; dead prefix at most %zu bytes\n",
                settlements, expected.count, static_cast<long long>(expected.total), maxDead);
}

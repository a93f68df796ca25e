// --help and --version of both programs, and fare-settle's indifference to
// every other argument.
#include "program.h"
#include "text/text.h"

#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

using Options = ExchangeTest;

// The upstream version of the package's newest entry: "fare-settle
// (0.1.0-2) unstable; ..." gives 0.1.0.
std::string changelogVersion() {
    std::string head = readFile(FARE_CHANGELOG);
    std::size_t open = head.find('(');
    std::size_t close = head.find(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return "<unreadable changelog>";
    std::string version = head.substr(open + 1, close - open - 1);
    return version.substr(0, version.find('-'));
}

struct Ended {
    int status;  // exit status, or -1 when it did not exit by itself
    std::string out;
    std::string err;
};

// Runs fare-settle with `arguments` in the test's working directory and
// waits for it to end by itself.
Ended runSettle(Options& test, const std::vector<std::string>& arguments) {
    Program program = startProgram(test, test.dir, {}, nullptr, arguments);
    int status = waitExit(program, 20);
    return {status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1, outputOf(program), readFile(program.err)};
}

// What the exchange directory holds, names only.
std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        names.push_back(entry.path().lexically_relative(dir).string());
    return names;
}

}  // namespace

TEST_F(Options, HelpAndVersionPrintToStandardOutputExitZeroAndTouchNothing) {
    std::string version = changelogVersion();
    ASSERT_NE(version.find('.'), std::string::npos) << version;
    writeFile(path("AccountTrigger.txt"), "1");
    writeFile(path("Accumulated.txt"), twoRecords);
    std::vector<std::string> before = namesIn(dir.root);

    struct Case {
        std::vector<std::string> arguments;
        bool help;
    } settleCases[] = {
        {{"--help"}, true},
        {{"--version"}, false},
        // The first of the two decides; what is around them is ignored.
        {{"now", "--version", "--help"}, false},
        {{"-x", "--help", "--version"}, true},
    };
    for (const Case& c : settleCases) {
        SCOPED_TRACE(c.arguments[0] + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
        Ended run = runSettle(*this, c.arguments);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(sameBytes(run.err, ""));
        if (c.help) {
            EXPECT_EQ(run.out.rfind("usage: fare-settle [--help | --version]\n", 0), 0u) << run.out;
            EXPECT_NE(run.out.find("../.."), std::string::npos) << run.out;
            EXPECT_EQ(run.out.back(), '\n');
            // Readable on any terminal: no EUC-KR in it.
            for (unsigned char byte : run.out) ASSERT_LT(byte, 0x80) << run.out;
        } else {
            EXPECT_TRUE(sameBytes(run.out, "fare-settle " + version + "\n"));
        }
    }
    // Nothing was settled, created or handed back.
    EXPECT_EQ(namesIn(dir.root), before);
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "1"));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), twoRecords));

    const std::vector<std::string> peerCases[] = {
        {"--help"}, {"help"}, {"--version"}, {"--exchange", "/nonexistent/dir", "--version"}};
    for (const auto& arguments : peerCases) {
        SCOPED_TRACE(arguments[0]);
        PeerRun run = runPeer(*this, arguments);
        EXPECT_EQ(run.status, 0);
        EXPECT_TRUE(sameBytes(run.err, ""));
        if (arguments.back() == "--version") {
            EXPECT_TRUE(sameBytes(run.out, "fare-peer " + version + "\n"));
        } else {
            EXPECT_EQ(run.out.rfind("usage: fare-peer [--exchange DIR] COMMAND [ARGS]\n", 0), 0u) << run.out;
            EXPECT_NE(run.out.find("--version"), std::string::npos) << run.out;
        }
    }
}

TEST_F(Options, AnyOtherArgumentIsIgnoredAndTheProgramSettlesAsEver) {
    requestTwoRecords(*this);
    Program program = startProgram(*this, dir, {}, nullptr, {"-h", "help", "--helpful", "--version=2", "version"});
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir); }, 30)) << outputOf(program);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), idleText) >= 1; }));
    stopProgram(program);
    expectSettledOnce(*this);
    std::string out = outputOf(program);
    EXPECT_EQ(out.rfind(reportBytes(1950, 809, 1141), 0), 0u) << hex(out.substr(0, 80));
    EXPECT_EQ(out.find("usage"), std::string::npos);
}

// Whole settlements through the real program.
#include "program.h"
#include "text/text.h"

#include <string>

namespace {

using Settlement = ExchangeTest;

}  // namespace

// A trigger holding "\n 01\n" is taken as a request even though there is no time file, no ledgers,
// no success file and no Accumulated.txt; the run must create all of them and hand back.
TEST_F(Settlement, AFirstSettlementWithOnlyATriggerFile) {
    writeFile(path("AccountTrigger.txt"), "\n 01\n");
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), idleText) >= 2; }, 20));
    stopProgram(program);

    std::string out = outputOf(program);
    // The first screen is three open-failure lines followed by a report of zeros. Only this prefix
    // is compared, because idle screens keep repeating after it.
    std::string first = line(openFailedCount) + line(openFailedRequest) + line(openFailedRecords) +
                        reportBytes(0, 0, 0);
    ASSERT_TRUE(sameBytes(out.substr(0, first.size()), first));
    // Afterwards only the time file is missing.
    EXPECT_TRUE(repeats(out.substr(first.size()), line(openFailedRequest) + std::string(idleText)));
    // With no time file, each ledger line has an empty date before its first tab.
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), "\t0\t0\t0\n"));
    EXPECT_TRUE(sameBytes(readFile(path("BusAccount.txt")), "\t0\n"));
    EXPECT_TRUE(sameBytes(readFile(path("MetroAccount.txt")), "\t0\n"));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "0"));
    EXPECT_TRUE(sameBytes(readFile(path("AccountSuccess.txt")), "1"));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), ""));
}

TEST_F(Settlement, TwoRequestsWithRecordsAndAnAppendDuringTheReport) {
    // Only the first eight characters become the date: the ledgers show 20261209, not 202612091.
    writeFile(path("Time.txt"), "202612091 ignored\n");
    writeFile(path("AccountTrigger.txt"), "0");
    writeFile(path("AccountSuccess.txt"), "0");
    // Seven records are complete, and all of them count toward the day's total of 5950, including
    // the lowercase, unknown-mode and negative ones. The eighth lacks its end, so it is left for
    // later.
    writeFile(path("Accumulated.txt"),
              "20261209083001 BUS 0001 1650 CARD001\n"
              "20261209083002 METRO 0002 300 CARD002\n"
              "20261209083003 BUS 0003 1250 CARD003\n"
              "20261209083004 bus 0004 500 CARD004\n"
              "20261209083005 METROPOLIS 0005 1650 CARD005\n"
              "20261209083006 TAXI 0006 800 CARD006\n"
              "20261209083007 METRO 0007 -200 CARD007\n"
              "20261209083008 BUS");
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), idleText) >= 2; }));
    writeFile(path("AccountTrigger.txt"), "1");
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), settledText) == 1; }));
    // Fares tapped while the report is on the screen wait for the next
    // request, and so does the eighth record, whose end comes with them.
    std::string late = " 0008 1650 CARD008\n20261209090000 METRO 0009 600 CARD009\n";
    // The appended text completes the eighth record. That record and the ninth must survive the
    // first settlement instead of being removed with the settled part.
    appendFile(path("Accumulated.txt"), late);
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir); }));
    std::string left = readFile(path("Accumulated.txt"));
    // The part that deadPrefix reports is skipped. What follows must be exactly the partial eighth
    // record plus the late text.
    EXPECT_TRUE(sameBytes(left.substr(deadPrefix(left)), "20261209083008 BUS" + late));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "0"));
    // Let it go idle again, so that the two reports have idle screens between them.
    std::size_t idleSoFar = countOf(outputOf(program), idleText);
    ASSERT_TRUE(waitUntil([&] { return countOf(outputOf(program), idleText) > idleSoFar; }));

    // A new date keeps the second request's ledger line apart from the first day's line.
    writeFile(path("Time.txt"), "20261210");
    requestSettlement(dir);
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir); }));
    stopProgram(program);

    // The eighth record, half written at the first request, is settled with the second.
    long long total = 1650 + 300 + 1250 + 500 + 1650 + 800 - 200;
    // The mode sums are built from per-record fares, not raw amounts, so 1859 plus 1341 need not
    // equal the total of 5950.
    long long bus = 1268 - 459 + 1050;
    long long metro = 382 + 759 + 200;
    std::string out = outputOf(program);
    std::size_t first = out.find(reportBytes(total, bus, metro));
    // The second report covers only records eight and nine: 1650 plus 600 gives 2250.
    std::size_t second = out.find(reportBytes(1650 + 600, 1268 - 408, 382 + 1008));
    ASSERT_NE(first, std::string::npos) << hex(out.substr(0, 200));
    ASSERT_NE(second, std::string::npos);
    // Only idle screens may appear before the first report and between the two reports.
    EXPECT_TRUE(repeats(out.substr(0, first), idleText));
    std::string afterFirst = out.substr(first + reportBytes(total, bus, metro).size(),
                                        second - first - reportBytes(total, bus, metro).size());
    EXPECT_TRUE(repeats(afterFirst, idleText));

    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")),
                          "20261209\t1859\t1341\t5950\n20261210\t860\t1390\t2250\n"));
    EXPECT_TRUE(sameBytes(readFile(path("BusAccount.txt")), "20261209\t1859\n20261210\t860\n"));
    EXPECT_TRUE(sameBytes(readFile(path("MetroAccount.txt")), "20261209\t1341\n20261210\t1390\n"));
    // The second settlement takes both leftover records, which leaves Accumulated.txt empty.
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), ""));
    EXPECT_TRUE(sameBytes(readFile(path("AccountTrigger.txt")), "0"));
}

// Two million records of 1250 sum to 2,500,000,000. That is above the largest 32-bit signed value,
// 2,147,483,647, so a 32-bit sum would show a wrapped figure.
TEST_F(Settlement, CitySumsAreShownAndRecordedWithoutWrapping) {
    std::string records;
    records.reserve(2'000'000 * 20);
    for (int i = 0; i < 2'000'000; ++i) records += "c BUS t 1250 k\n";
    writeFile(path("Accumulated.txt"), records);
    writeFile(path("Time.txt"), "20261209");
    writeFile(path("AccountTrigger.txt"), "1");
    Program program = startProgram(*this, dir);
    ASSERT_TRUE(waitUntil([&] { return handedBack(dir); }, 60));
    stopProgram(program);
    std::string out = outputOf(program);
    std::string report = reportBytes(2500000000LL, 2100000000LL, 400000000LL);
    EXPECT_TRUE(sameBytes(out.substr(0, report.size()), report));
    EXPECT_TRUE(sameBytes(readFile(path("Account.txt")), "20261209\t2100000000\t400000000\t2500000000\n"));
    EXPECT_TRUE(sameBytes(readFile(path("Accumulated.txt")), ""));
}

// The fare table: which amounts are divided, and how.
#include "apportion/apportion.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Copies at most the mode field's size of bytes, so a longer mode is cut short. A shorter one is
// followed by the zeros of the value-initialized record, so "BUS" ends in NULs.
FareRecord record(const std::string& mode, std::int64_t amount) {
    FareRecord r{};
    std::memcpy(r.mode, mode.data(), std::min(mode.size(), sizeof r.mode));
    r.amount = amount;
    return r;
}

struct Shares {
    std::int64_t bus;
    std::int64_t metro;
    std::int64_t undivided;  // records left undivided
};

// Account adds to the two sums rather than setting them, so they start at zero. The whole vector's
// size is passed as the count, so every record is counted.
Shares apportion(const std::vector<FareRecord>& records) {
    Shares s{0, 0, 0};
    s.undivided = Account(records, s.bus, s.metro, static_cast<std::int64_t>(records.size()));
    return s;
}

}  // namespace

TEST(Account, EachSingleFareDividesAsTheTableSays) {
    // The inputs; what each should give comes from the tests' own table.
    struct Case {
        const char* mode;
        std::int64_t amount;
    } cases[] = {
        {"BUS", 100},     {"BUS", 700},       {"BUS", 300},      {"BUS", 600},        {"BUS", 99},
        {"BUS", 701},     {"BUS", 800},       {"BUS", 1050},     {"BUS", 1250},       {"BUS", 1650},
        {"BUS", 1750},    {"BUS", 0},         {"BUS", -1650},    {"METRO", 200},      {"METRO", 300},
        {"METRO", 600},   {"METRO", 1050},    {"METRO", 1250},   {"METRO", 1650},     {"METRO", 1750},
        {"METRO", 250},   {"METRO", 100},     {"bus", 500},      {"", 500},           {"TAXI", 1650},
        {"METROP", 1650}, {"BUS", 4294967396LL}, {"BUS", 1800},  {"METRO", 1700},     {"METRO", -300},
        {"BUS", -50},
        {"METRO", std::numeric_limits<std::int64_t>::min()},
        {"BUS", std::numeric_limits<std::int64_t>::max()},
    };
    for (const Case& c : cases) {
        // Each case is a block of one record, so the sums are that one fare's bus and metro parts.
        Shares s = apportion({record(c.mode, c.amount)});
        OracleShares expected = oracleShares(c.mode, c.amount);
        EXPECT_EQ(s.bus, expected.bus) << c.mode << " " << c.amount;
        EXPECT_EQ(s.metro, expected.metro) << c.mode << " " << c.amount;
        // A record is expected undivided exactly when both expected parts are zero. For example,
        // BUS 99 lies below the 100–700 bus range and is in no row.
        EXPECT_EQ(s.undivided, expected.bus == 0 && expected.metro == 0 ? 1 : 0) << c.mode << " " << c.amount;
    }
    // Every amount around and between the fares, for each carrier and for
    // none: the lookup by amount has a slot for each up to the highest fare
    // and one for all others.
    for (const char* mode : {"BUS", "METRO", "TAXI"})
        for (std::int64_t amount = -60; amount <= 1860; ++amount) {
            // Runs from -60 to 1860, past the highest row (1750) and both ends of the bus range,
            // so every lookup slot and the catch-all one are reached.
            Shares s = apportion({record(mode, amount)});
            OracleShares expected = oracleShares(mode, amount);
            ASSERT_EQ(s.bus, expected.bus) << mode << " " << amount;
            ASSERT_EQ(s.metro, expected.metro) << mode << " " << amount;
        }
    // Every row of the program's table is among the cases above, and the
    // two tables agree on it.
    for (const FareRow& row : fareTable) {
        // Checks the program's own fare table against the oracle, row by row.
        OracleShares expected = oracleShares(row.carrier, row.amount);
        EXPECT_EQ(row.busPart, expected.bus) << row.carrier << " " << row.amount;
        EXPECT_EQ(row.metroPart, expected.metro) << row.carrier << " " << row.amount;
    }
}

TEST(Account, OnlyTheCountedRecordsThatTheTableDoesNotDivideAreCountedUndivided) {
    std::vector<FareRecord> block = {record("BUS", 1650), record("TAXI", 800), record("METRO", 300),
                                     record("BUS", 99),   record("METRO", 200), record("bus", 500),
                                     record("METRO", 250)};
    // TAXI 800, BUS 99, lowercase bus 500 and METRO 250 are left undivided. BUS 1650, METRO 300
    // and METRO 200 are divided.
    EXPECT_EQ(apportion(block).undivided, 4);
    // Records past the count are the last block's leftovers, not this one's.
    std::int64_t bus = 0, metro = 0;
    // Only the first four records are counted. TAXI and BUS 99 are undivided. BUS 1650 gives 1268
    // and METRO 300 gives -459 to the bus share.
    EXPECT_EQ(Account(block, bus, metro, 4), 2);
    EXPECT_EQ(bus, 1268 - 459);
    EXPECT_EQ(apportion({}).undivided, 0);
}

TEST(Account, AModeWithBytesAfterANulMatchesNothing) {
    FareRecord r{};
    // The X after the NUL makes the mode differ from "BUS". So 500, though inside the bus range,
    // is divided to neither operator.
    std::memcpy(r.mode, "BUS\0X", 5);
    r.amount = 500;
    Shares s = apportion({r});
    EXPECT_EQ(s.bus, 0);
    EXPECT_EQ(s.metro, 0);
}

TEST(Account, SumsAddUpAndOrderDoesNotMatter) {
    EXPECT_EQ(apportion({}).bus, 0);
    std::vector<FareRecord> records = {record("BUS", 100), record("METRO", 300)};
    Shares s = apportion(records);
    // BUS 100 falls in the range and is all the bus operator's. METRO 300 takes 459 from the bus,
    // so 100 - 459 = -359.
    EXPECT_EQ(s.bus, -359);
    EXPECT_EQ(s.metro, 759);
    std::vector<FareRecord> mixed = {record("METRO", 1650), record("BUS", 1250), record("METRO", 600),
                                     record("BUS", 450),    record("BUS", 1750), record("METRO", 200)};
    Shares forward = apportion(mixed);
    std::vector<FareRecord> backward(mixed.rbegin(), mixed.rend());
    Shares reverse = apportion(backward);
    EXPECT_EQ(forward.bus, reverse.bus);
    EXPECT_EQ(forward.metro, reverse.metro);
    // Every record here is divided, and each row's two parts add up to its amount. So the shares
    // together equal the sum of the amounts.
    EXPECT_EQ(forward.bus + forward.metro, 1650 + 1250 + 600 + 450 + 1750 + 200);
}

TEST(Account, CityScaleSumsDoNotWrap) {
    std::vector<FareRecord> records(2'000'000, record("BUS", 1250));
    Shares s = apportion(records);
    // 1050 × 2,000,000 and 200 × 2,000,000 are each added per record.
    EXPECT_EQ(s.bus, 2'100'000'000);
    EXPECT_EQ(s.metro, 400'000'000);
    records.assign(2'000'000, record("BUS", 1750));
    // 1470 × 2,000,000 = 2,940,000,000, beyond the largest signed 32-bit value.
    EXPECT_EQ(apportion(records).bus, 2'940'000'000LL);
}

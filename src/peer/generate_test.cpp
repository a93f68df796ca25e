// Generated records: reproducible, well formed, and summed by the peer's
// tariff exactly as the settlement program's reader and table sum them.
#include "apportion/apportion.h"
#include "exchange/records.h"
#include "peer/peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>

namespace {

// Runs generateRecords from record 0 under a fixed date. It resets `sums` first, so a reused Sums
// starts from zero.
std::string generate(std::uint64_t seed, FareMix mix, long long count, Sums& sums) {
    std::mt19937_64 random(seed);
    std::string out;
    sums = Sums{};
    generateRecords(random, mix, 0, count, "20261209", out, sums);
    return out;
}

}  // namespace

TEST(Generate, TheSameSeedGivesTheSameRecords) {
    Sums a, b, c;
    // The same seed and mix must give byte-identical output, and a different seed must give
    // different output.
    EXPECT_EQ(generate(7, FareMix::Any, 5000, a), generate(7, FareMix::Any, 5000, b));
    EXPECT_NE(generate(7, FareMix::Any, 5000, a), generate(8, FareMix::Any, 5000, c));
}

TEST(Generate, RecordsAreWholeLinesThatFitEveryField) {
    Sums sums;
    std::istringstream lines(generate(3, FareMix::Any, 20000, sums));
    std::string line;
    long long n = 0;
    // Lists the widths of id, carrier, stop, amount and card. Each line must have exactly five
    // space-separated fields within these widths.
    const std::size_t room[5] = {12, 5, 4, 20, 7};
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field;
        int i = 0;
        while (fields >> field) {
            ASSERT_LT(i, 5) << line;
            EXPECT_LE(field.size(), room[i]) << line;
            ++i;
        }
        ASSERT_EQ(i, 5) << line;
        ++n;
    }
    EXPECT_EQ(n, 20000);
}

TEST(Generate, ThePeersSumsMatchTheSettlementsReaderAndTable) {
    for (FareMix mix : {FareMix::Table, FareMix::Any}) {
        Sums sums;
        std::string bytes = generate(11, mix, 200000, sums);
        std::vector<FareRecord> records;
        RecordReading reading;
        // Feeds the generated bytes to the record reader through a callback. It copies from the
        // string at the cursor's offset, advances the offset, and returns 0 once the string is
        // used up.
        startReading(reading, records, [&bytes](DataCursor& cursor, char* into, std::size_t room) {
            auto at = static_cast<std::size_t>(cursor.offset);
            std::size_t n = std::min(room, bytes.size() - at);
            std::memcpy(into, bytes.data() + at, n);
            cursor.offset += static_cast<std::int64_t>(n);
            return static_cast<ssize_t>(n);
        });
        std::int64_t total = 0, bus = 0, metro = 0;
        while (readRecords(reading)) {
            // Treats the first `handed` entries of `records` as this round's records. Their
            // amounts are summed here, and Account adds their bus and metro shares.
            for (std::size_t i = 0; i < reading.handed; ++i) total += records[i].amount;
            Account(records, bus, metro, static_cast<std::int64_t>(reading.handed));
        }
        EXPECT_EQ(reading.count, 200000);
        EXPECT_EQ(total, sums.total);
        EXPECT_EQ(bus, sums.busShare);
        EXPECT_EQ(metro, sums.metroShare);
        // At this size the any mix must draw some undivided fare, so the total and the shares
        // differ. The table mix divides every fare fully.
        if (mix == FareMix::Any) {
            EXPECT_NE(sums.total, sums.busShare + sums.metroShare) << "no undivided fares drawn";
        } else {
            EXPECT_EQ(sums.total, sums.busShare + sums.metroShare);
        }
    }
}

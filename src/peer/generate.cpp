// generate: many realistic fare records, fast and reproducible.
#include "apportion/apportion.h"
#include "exchange/exchange.h"
#include "peer/peer.h"
#include "text/peer.h"

#include <array>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

// The fares tapped, with how often: the bus range first (any multiple of
// 10 in it, amount 0 here), then each row of the program's fare table in
// its order, with its amount and shares, so that --print-sums says what the
// table says.
struct Fare {
    const char* carrier;
    long long amount;  // 0: any multiple of 10 in the bus range
    // Holds the parts of `amount` credited to bus and to metro. Both are 0 for a fare the tariff
    // does not divide.
    long long bus;
    long long metro;
    int weight;
};

// Weights are relative. The range's 30 plus the rows' 70 make 100 for the table mix, and the 7
// from otherFares raise that to 107 for the any mix.
constexpr int rangeWeight = 30;
constexpr int rowWeights[] = {8, 8, 6, 4, 6, 6, 4, 10, 8, 6, 4};
static_assert(std::size(rowWeights) == std::size(fareTable), "a weight for every row of the fare table");

// Built at compile time. Entry 0 is the bus range, then entry i + 1 copies row i of fareTable
// together with rowWeights[i].
constexpr std::array<Fare, std::size(fareTable) + 1> tableFares = [] {
    std::array<Fare, std::size(fareTable) + 1> fares{};
    fares[0] = {busCarrier, 0, 0, 0, rangeWeight};
    for (std::size_t i = 0; i < std::size(fareTable); ++i)
        fares[i + 1] = {fareTable[i].carrier, fareTable[i].amount, fareTable[i].busPart, fareTable[i].metroPart,
                        rowWeights[i]};
    return fares;
}();

// Taps the tariff does not divide: they count toward the total only.
constexpr Fare otherFares[] = {
    {"METRO", 250, 0, 0, 2}, {"BUS", 800, 0, 0, 2}, {"TAXI", 1650, 0, 0, 1},
    {"bus", 500, 0, 0, 1},   {"BUS", -1250, 0, 0, 1},
};

constexpr std::size_t writeChunk = std::size_t{1} << 20;
constexpr long long defaultCount = 0;

// Draws a number below the summed weights, then walks the entries subtracting each weight. In the
// table mix, a draw of 35 passes the range's 30 and lands on the first table row (35 - 30 = 5 <
// 8). otherFares are reachable only in the any mix, whose draws run up to 106.
const Fare& drawFare(std::mt19937_64& random, FareMix mix) {
    int tableWeight = 0;
    for (const Fare& f : tableFares) tableWeight += f.weight;
    int otherWeight = 0;
    if (mix == FareMix::Any)
        for (const Fare& f : otherFares) otherWeight += f.weight;
    auto pick = static_cast<int>(random() % static_cast<unsigned>(tableWeight + otherWeight));
    for (const Fare& f : tableFares) {
        if (pick < f.weight) return f;
        pick -= f.weight;
    }
    for (const Fare& f : otherFares) {
        if (pick < f.weight) return f;
        pick -= f.weight;
    }
    // Not reached: every draw is below the summed weights.
    return tableFares[0];
}

// Appends `value` zero-padded to `width` digits. Width 0 means no padding, so amounts keep their
// natural length and sign.
void putNumber(std::string& out, long long value, int width) {
    char digits[24];
    int n = std::snprintf(digits, sizeof digits, "%0*lld", width, value);
    out.append(digits, static_cast<std::size_t>(n));
}

}  // namespace

// Appends `count` records numbered from `first`. The clock depends on that number rather than on
// the call, so batches with a running `first` yield the same bytes as one call using the same
// generator.
void generateRecords(std::mt19937_64& random, FareMix mix, long long first, long long count,
                     const std::string& date, std::string& out, Sums& sums) {
    for (long long i = first; i < first + count; ++i) {
        const Fare& fare = drawFare(random, mix);
        long long amount = fare.amount;
        long long bus = fare.bus;
        long long metro = fare.metro;
        if (amount == 0) {
            // A range fare is a multiple of 10 from busRangeLow to busRangeHigh inclusive, and all
            // of it is credited to bus.
            amount = busRangeLow + 10 * static_cast<long long>(random() % ((busRangeHigh - busRangeLow) / 10 + 1));
            bus = amount;
        }
        // id: the date and a time of day from 05:00 on, then the carrier, a
        // stop code, the amount and a card number.
        long long minute = 300 + i / 1024 % 1140;
        out += date;
        // Gives each run of 1024 records the same minute. After 1140 minutes, 05:00 to 23:59, the
        // clock wraps. Record 5000 gets minute 304, written as 0504.
        putNumber(out, minute / 60 * 100 + minute % 60, 4);
        out += ' ';
        out += fare.carrier;
        out += ' ';
        // Draws from the generator in a fixed order for each record: fare, then the range amount
        // if any, then the stop, then the card.
        putNumber(out, static_cast<long long>(random() % 10000), 4);
        out += ' ';
        putNumber(out, amount, 0);
        out += " C";
        // Six digits after "C" make seven bytes, the same width as the default card C000001.
        putNumber(out, static_cast<long long>(random() % 1000000), 6);
        out += '\n';
        // Undivided fares add to the total only, so in the any mix the total can differ from bus
        // plus metro.
        sums.total += amount;
        sums.busShare += bus;
        sums.metroShare += metro;
    }
}

int peerGenerate(const std::string& dir, const Args& args) {
    long long count = defaultCount;
    std::int64_t seed = 1;
    FareMix mix = FareMix::Table;
    bool printSums = false;
    bool haveCount = false;
    // Options may come in any order. One bare argument is the count N; a second bare argument is
    // refused.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        std::int64_t value = 0;
        if (a == "--seed" || a == "--mix") {
            if (i + 1 >= args.size()) return peerError(peerBadInput, peerMissing, "generate", (a + " value").c_str());
            const std::string& v = args[++i];
            if (a == "--mix") {
                if (v != "table" && v != "any") return peerError(peerBadInput, peerBadMix, v.c_str());
                mix = v == "any" ? FareMix::Any : FareMix::Table;
            } else if (!parseWhole(v, seed)) {
                return peerError(peerBadInput, peerNotNumber, "generate", "seed", v.c_str(), "");
            }
        } else if (a == "--print-sums") {
            printSums = true;
        } else if (a.rfind("--", 0) == 0) {
            return peerError(peerBadInput, peerUnknownOption, "generate", a.c_str());
        } else if (haveCount) {
            return peerError(peerBadInput, peerTooMany, "generate", a.c_str());
        } else {
            if (!parseWhole(a, value) || value < 0 || value > 10'000'000'000LL)
                return peerError(peerBadInput, peerNotNumber, "generate", "N", a.c_str(), " from 0 to 10000000000");
            count = value;
            haveCount = true;
        }
    }
    if (!haveCount) return peerError(peerBadInput, peerMissing, "generate", "N");

    // Casting to unsigned maps every int64 seed, negative ones included, to a generator state. The
    // date is today's, so runs on different days differ only in the date.
    std::mt19937_64 random(static_cast<std::uint64_t>(seed));
    std::string date = today();
    std::string path = exchangeFile(dir, accumulatedName);
    Sums sums;
    std::string chunk;
    chunk.reserve(writeChunk + 256);
    bool showProgress = ::isatty(2) != 0;
    auto start = std::chrono::steady_clock::now();
    auto lastShown = start;
    bool shown = false;
    // Sends records out in batches of up to 16384. Each batch is appended by one appendRecords
    // call and passes its start as `first`.
    for (long long done = 0; done < count;) {
        long long batch = std::min<long long>(count - done, 16384);
        chunk.clear();
        generateRecords(random, mix, done, batch, date, chunk, sums);
        if (!appendRecords(path, chunk.data(), chunk.size()))
            return peerError(peerFailed, peerWriteFailed, path.c_str(), std::strerror(errno));
        done += batch;
        auto now = std::chrono::steady_clock::now();
        // Shows progress only when standard error is a terminal, starting after one second, at
        // most every 200 ms, plus a final line at completion. count is above 0 inside the loop, so
        // the percentage never divides by zero.
        if (showProgress && now - start > std::chrono::seconds(1) &&
            (now - lastShown > std::chrono::milliseconds(200) || done == count)) {
            std::fprintf(stderr, peerProgress, done, count, static_cast<int>(100 * done / count));
            lastShown = now;
            shown = true;
        }
    }
    // Ends the progress output with a line feed, but only if any was shown.
    if (shown) std::fputc('\n', stderr);
    std::printf(peerGenerated, count);
    if (printSums)
        std::printf(peerSums, count, static_cast<long long>(sums.total), static_cast<long long>(sums.busShare),
                    static_cast<long long>(sums.metroShare));
    return peerOk;
}

#include "apportion/apportion.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

namespace {

enum Carrier { Other, Bus, Metro, Carriers };

constexpr Carrier carrierNamed(std::string_view name) {
    return name == busCarrier ? Bus : name == metroCarrier ? Metro : Other;
}

// Every fixed fare above is a multiple of 50 up to 1750, so the rows become
// a lookup by carrier and amount / 50: a city's day of taps is then divided
// without a branch that depends on the fare.
constexpr std::uint64_t fareStep = 50;
constexpr std::uint64_t highestFare = 1750;
constexpr std::size_t fareSlots = highestFare / fareStep + 1;

struct Split {
    std::int64_t bus;
    std::int64_t metro;
};

using SplitTable = std::array<std::array<Split, fareSlots>, Carriers>;

constexpr SplitTable buildSplits() {
    SplitTable table{};
    for (const FareRow& row : fareTable)
        table[carrierNamed(row.carrier)][static_cast<std::size_t>(row.amount) / fareStep] = {row.busPart, row.metroPart};
    return table;
}

constexpr SplitTable splits = buildSplits();

// What a record of this carrier and amount is split into. Compared as
// unsigned, so that an amount however far out of range cannot overflow, and
// combined with & rather than &&: fares and carriers alternate at random,
// and a branch on them would be mispredicted about every other record.
constexpr Split lookUp(Carrier carrier, std::int64_t amount) {
    auto value = static_cast<std::uint64_t>(amount);
    std::uint64_t slot = value / fareStep;
    bool fixed = (value - 1 < highestFare) & (slot * fareStep == value);
    const Split& split = splits[carrier][slot & (0 - std::uint64_t{fixed})];
    constexpr auto low = static_cast<std::uint64_t>(busRangeLow), high = static_cast<std::uint64_t>(busRangeHigh);
    bool busRange = (carrier == Bus) & (value - low <= high - low);
    std::int64_t whole = -std::int64_t{busRange};
    return {(amount & whole) | (split.bus & ~whole), split.metro};
}

// The lookup finds every row of the table as it stands, and each row adds
// up to its amount: a row off the slots, or hidden behind the bus range,
// would otherwise silently never be applied.
constexpr bool everyRowIsFound() {
    for (const FareRow& row : fareTable) {
        Split split = lookUp(carrierNamed(row.carrier), row.amount);
        if (split.bus != row.busPart || split.metro != row.metroPart || row.busPart + row.metroPart != row.amount)
            return false;
    }
    return true;
}

static_assert(everyRowIsFound(), "every row of the fare table is found by the lookup and adds up to its amount");

// Account counts a record as undivided when its split is two zeros, so no
// fare the table divides may split that way.
constexpr bool everyFareGivesAPart() {
    for (const FareRow& row : fareTable)
        if (row.busPart == 0 && row.metroPart == 0) return false;
    return lookUp(Bus, busRangeLow).bus != 0;
}

static_assert(everyFareGivesAPart(), "a divided fare never splits into two zeros");

// Every amount up to the highest fare has its split looked up directly, and
// every other amount, however large or negative, the one past it, which
// divides nothing: a record is then divided with one lookup and no
// arithmetic on its amount. Built from lookUp, so the two cannot differ.
constexpr std::size_t amountSlots = highestFare + 2;
using AmountTable = std::array<std::array<Split, amountSlots>, Carriers>;

constexpr AmountTable buildAmountSplits() {
    AmountTable table{};
    for (int carrier = Other; carrier < Carriers; ++carrier)
        for (std::size_t amount = 0; amount < amountSlots; ++amount)
            table[static_cast<std::size_t>(carrier)][amount] =
                lookUp(static_cast<Carrier>(carrier), static_cast<std::int64_t>(amount));
    return table;
}

constexpr AmountTable amountSplits = buildAmountSplits();

static_assert(lookUp(Bus, highestFare + 1).bus == 0 && lookUp(Metro, highestFare + 1).metro == 0 &&
                  lookUp(Bus, -1).bus == 0 && lookUp(Metro, std::numeric_limits<std::int64_t>::max()).metro == 0,
              "the slot past the highest fare divides nothing, like every amount it stands for");

// The carrier names as FareRecord::mode holds them: padded with zeros to
// its six bytes, so a longer token can never pass for one of them. The six
// bytes are compared as one word, without branching, since carriers
// alternate at random in a day's taps.
// Eight bytes as the word that holds them in memory, whatever the byte order.
constexpr std::uint64_t wordOf(std::array<unsigned char, 8> bytes) { return std::bit_cast<std::uint64_t>(bytes); }

template <std::size_t size>
constexpr std::uint64_t nameWord(const char (&name)[size]) {
    static_assert(size <= sizeof FareRecord::mode, "a carrier name fits the mode with its padding");
    std::array<unsigned char, 8> bytes{};
    for (std::size_t i = 0; i + 1 < size; ++i) bytes[i] = static_cast<unsigned char>(name[i]);
    return wordOf(bytes);
}

constexpr std::uint64_t modeBytes = wordOf({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0});
constexpr std::uint64_t busWord = nameWord(busCarrier);
constexpr std::uint64_t metroWord = nameWord(metroCarrier);
static_assert(sizeof(FareRecord) - offsetof(FareRecord, mode) >= 8, "a word read at the mode stays in the record");

Carrier carrierOf(const FareRecord& record) {
    // The mode's six bytes and the two after them in one word, the two
    // then masked off.
    std::uint64_t word;
    std::memcpy(&word, reinterpret_cast<const char*>(&record) + offsetof(FareRecord, mode), sizeof word);
    word &= modeBytes;
    int bus = word == busWord;
    int metro = word == metroWord;
    return static_cast<Carrier>(bus * Bus + metro * Metro);
}

}  // namespace

bool namesCarrier(const FareRecord& record) { return carrierOf(record) != Other; }

std::int64_t Account(const std::vector<FareRecord>& records, std::int64_t& busShare,
                     std::int64_t& metroShare, std::int64_t recordCount) {
    // Summed locally: the sums cannot then be taken to alias the amounts.
    std::int64_t bus = 0;
    std::int64_t metro = 0;
    std::int64_t undivided = 0;
    for (std::int64_t i = 0; i < recordCount; ++i) {
        const FareRecord& record = records[static_cast<std::size_t>(i)];
        auto slot = std::min(static_cast<std::uint64_t>(record.amount), std::uint64_t{amountSlots - 1});
        const Split& split = amountSplits[carrierOf(record)][slot];
        bus += split.bus;
        metro += split.metro;
        // Every fare the table divides gives someone a part (see
        // everyFareGivesAPart); only a record it does not divide splits
        // into two zeros. Counted without a branch, like the lookup.
        undivided += (split.bus | split.metro) == 0;
    }
    busShare += bus;
    metroShare += metro;
    return undivided;
}

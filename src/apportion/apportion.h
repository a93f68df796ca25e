// Dividing the settled fares between the bus and the metro operator.
#pragma once

#include "exchange/exchange.h"

#include <cstdint>
#include <vector>

// The fare table, a row a fare: the carrier named in the record, the
// amount paid, and the parts of it the bus and the metro operator get. The
// carrier named keeps the larger part of a shared fare; a metro ride
// transferred from a bus (300, 600) owes the metro operator more than was
// paid at its gate, and the bus operator gives up the difference. This is
// the program's one table: fare-peer draws its fares and sums from it too.
struct FareRow {
    const char* carrier;
    std::int64_t amount;
    std::int64_t busPart;
    std::int64_t metroPart;
};
inline constexpr FareRow fareTable[] = {
    {busCarrier, 1050, 1050, 0},     {busCarrier, 1250, 1050, 200},   {busCarrier, 1650, 1268, 382},
    {busCarrier, 1750, 1470, 280},   {metroCarrier, 200, 0, 200},     {metroCarrier, 300, -459, 759},
    {metroCarrier, 600, -408, 1008}, {metroCarrier, 1050, 0, 1050},   {metroCarrier, 1250, 200, 1050},
    {metroCarrier, 1650, 382, 1268}, {metroCarrier, 1750, 280, 1470},
};
// Besides the rows, a bus fare of any amount in this range is the bus
// operator's whole.
inline constexpr std::int64_t busRangeLow = 100;
inline constexpr std::int64_t busRangeHigh = 700;

// The three sums of one settlement, from the records to the report, the
// ledgers, the journal and the log. Kept together so that no step can take
// them in another order than the one before it: the ledgers' column order
// (bus, metro, total) is the ledgers' own, written out in one place.
struct Sums {
    std::int64_t total = 0;
    std::int64_t busShare = 0;
    std::int64_t metroShare = 0;
};

// Whether the record's mode is exactly one of the two carriers' names.
bool namesCarrier(const FareRecord& record);

// Adds each of the first `recordCount` records' shares to the two sums.
// Only records whose carrier is exactly "BUS" or "METRO" and whose amount
// the fare table knows are divided; the others count toward the total
// alone. Returns how many it left undivided, for the settlement log: they
// are the ones whose amounts make the total differ from the shares.
std::int64_t Account(const std::vector<FareRecord>& records, std::int64_t& busShare,
                     std::int64_t& metroShare, std::int64_t recordCount);

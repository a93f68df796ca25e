// Dividing the settled fares between the bus and the metro operator.
#pragma once

#include "exchange/exchange.h"

#include <cstdint>
#include <vector>

// Whether the record's mode is exactly one of the two carriers' names.
bool namesCarrier(const FareRecord& record);

// Adds each of the first `recordCount` records' shares to the two sums.
// Only records whose carrier is exactly "BUS" or "METRO" and whose amount
// the fare table knows are divided; the others count toward the total
// alone. Returns how many it left undivided, for the settlement log: they
// are the ones whose amounts make the total differ from the shares.
std::int64_t Account(const std::vector<FareRecord>& records, std::int64_t& busShare,
                     std::int64_t& metroShare, std::int64_t recordCount);

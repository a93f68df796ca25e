#include "exchange/accumulated.h"

#include "exchange/identity.h"
#include "exchange/io.h"
#include "exchange/removal.h"
#include "exchange/records.h"
#include "exchange/tokens.h"
#include "text/text.h"

#include <cerrno>
#include <fcntl.h>

namespace {

// The total is every counted record's amount, whatever its carrier, the
// shares only what the fare table divides: so the two can differ.
void addAmounts(const std::vector<FareRecord>& records, std::size_t count, ExactTotal& total) {
    // A block's amounts are summed in 64 bits, which a day's fares never
    // leave; only a block in which a sum did is added exactly, record by
    // record.
    std::int64_t sum = 0;
    bool overflowed = false;
    for (std::size_t i = 0; i < count; ++i) overflowed |= __builtin_add_overflow(sum, records[i].amount, &sum);
    if (!overflowed) {
        addToTotal(total, sum);
        return;
    }
    for (std::size_t i = 0; i < count; ++i) addToTotal(total, records[i].amount);
}

void closeSnapshot(AccumulatedSnapshot& snapshot) {
    if (snapshot.fd >= 0) closeFile(snapshot.fd);
    snapshot.fd = -1;
}

}  // namespace

void dataCount(Exchange& exchange, AccumulatedSnapshot& snapshot) {
    snapshot = AccumulatedSnapshot{};
    snapshot.fd = openFile(exchange.dir, accumulatedName, O_RDONLY);
    if (snapshot.fd < 0) {
        failed(exchange, "open", accumulatedName);
        printLine(openFailedCount);
        return;
    }
    snapshot.opened = true;
    if (!identityOf(snapshot.fd, snapshot.file)) {
        snapshot.failed = true;
        snapshot.error = errno;
    }
}

void skipAccumulated(AccumulatedSnapshot& snapshot) {
    if (!snapshot.opened) printLine(openFailedRecords);
    closeSnapshot(snapshot);
}

bool AccumulatedRead(AccumulatedSnapshot& snapshot, std::int64_t& total, std::int64_t& recordCount) {
    recordCount = 0;
    if (!snapshot.opened) {
        printLine(openFailedRecords);
        return false;
    }
    RecordReading& reading = snapshot.reading;
    if (!reading.read) {
        int fd = snapshot.fd;
        startReading(reading, snapshot.records,
                     [fd](DataCursor& cursor, char* into, std::size_t room) { return readData(fd, cursor, into, room); },
                     snapshot.continued);
    }
    if (!readRecords(reading)) return false;
    if (reading.finished) {
        snapshot.recordCount = reading.count;
        // A read error fails the whole settlement: a part of the file is
        // never settled as if it were all.
        if (reading.failed) {
            snapshot.failed = true;
            snapshot.error = reading.error;
        }
        snapshot.settled = reading.settled;
        if (!snapshot.failed && snapshot.settled.bytes > 0 &&
            !keepSettledTail(snapshot.fd, snapshot.settled)) {
            snapshot.failed = true;
            snapshot.error = errno;
        }
        if (snapshot.failed) snapshot.settled = SettledBytes{};
        closeSnapshot(snapshot);
    }
    recordCount = static_cast<std::int64_t>(reading.handed);
    addAmounts(snapshot.records, reading.handed, snapshot.amounts);
    total = heldTotal(snapshot.amounts);
    return true;
}

// Reading the accumulated fare file: in large blocks, once per settlement
// and never in an idle cycle. The count and the records come from that one
// read, so a settlement settles exactly the records it counted, whatever
// peers append meanwhile. No lock is taken: a record a peer is still
// writing at the end is never counted, since only whole records are, and
// it stays behind the settled bytes.
#include "exchange/accumulated.h"

#include "exchange/identity.h"
#include "exchange/io.h"
#include "exchange/removal.h"
#include "exchange/scan.h"
#include "text/text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::size_t readBlock = std::size_t{1} << 20;

// The total is every counted record's amount, whatever its carrier, the
// shares only what the fare table divides: so the two can differ.
void addAmounts(const std::vector<FareRecord>& records, std::size_t count, std::int64_t& total) {
    for (std::size_t i = 0; i < count; ++i) total = addSaturating(total, records[i].amount);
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
    if (snapshot.finished) return false;
    std::vector<FareRecord>& records = snapshot.records;
    if (snapshot.buffer.empty()) {
        snapshot.buffer.resize(readBlock);
        // Room for every record one block can complete (a record takes at
        // least eight bytes) and for those waiting to be counted, so that
        // the table is allocated once.
        records.clear();
        records.reserve(readBlock / 8 + surplusRoom + 2);
        startRecords(snapshot.scan, records, snapshot.continued);
    }
    dropRecords(snapshot.scan, snapshot.handed);
    for (;;) {
        // A second pass reads the bytes the first one read, and only until
        // the first record not counted begins.
        std::size_t want = snapshot.buffer.size();
        if (snapshot.secondPass)
            want = secondPassDone(snapshot.scan)
                       ? 0
                       : static_cast<std::size_t>(std::min<std::int64_t>(
                             snapshot.readEnd - snapshot.cursor.offset, static_cast<std::int64_t>(want)));
        ssize_t n = want == 0 ? 0 : readData(snapshot.fd, snapshot.cursor, snapshot.buffer.data(), want);
        if (n > 0) {
            // readData reads no hole: the bytes are the last n before the cursor.
            snapshot.scan.offset = snapshot.cursor.offset - n;
            scanRecords(snapshot.scan, snapshot.buffer.data(), static_cast<std::size_t>(n));
            snapshot.handed = readyRecords(snapshot.scan);
            break;
        }
        // A read error fails the whole settlement: a part of the file is
        // never settled as if it were all.
        if (n < 0) {
            snapshot.failed = true;
            snapshot.error = errno;
        }
        if (!snapshot.secondPass) {
            snapshot.readEnd = snapshot.cursor.offset;
            snapshot.recordCount = finishRecords(snapshot.scan);
            if (!snapshot.failed && needsSecondPass(snapshot.scan, snapshot.recordCount)) {
                startSecondPass(snapshot.scan, snapshot.recordCount);
                snapshot.secondPass = true;
                snapshot.cursor = DataCursor{};
                continue;
            }
        } else {
            // A second pass that ends short of the first one's end has
            // lost bytes the first one read.
            if (n == 0 && want != 0) snapshot.failed = true;
            finishRecords(snapshot.scan);
        }
        if (snapshot.scan.settledKnown) snapshot.settled = snapshot.scan.settled;
        if (!snapshot.failed && snapshot.settled.bytes > 0 &&
            !keepSettledTail(snapshot.fd, snapshot.settled)) {
            snapshot.failed = true;
            snapshot.error = errno;
        }
        if (snapshot.failed) snapshot.settled = SettledBytes{};
        closeSnapshot(snapshot);
        snapshot.handed = records.size();
        snapshot.finished = true;
        break;
    }
    recordCount = static_cast<std::int64_t>(snapshot.handed);
    addAmounts(records, snapshot.handed, total);
    return true;
}

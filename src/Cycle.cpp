#include "Cycle.h"

#include "apportion/apportion.h"
#include "exchange/log.h"
#include "exchange/removal.h"
#include "exchange/settlement.h"
#include "exchange/request.h"
#include "report/report.h"

#include <cerrno>

void readAndDivide(AccumulatedSnapshot& snapshot, Sums& sums) {
    std::int64_t recordCount = 0;
    while (AccumulatedRead(snapshot, sums.total, recordCount))
        snapshot.undividedCount += Account(snapshot.records, sums.busShare, sums.metroShare, recordCount);
}

void ReceivingSet(Exchange& exchange, std::int64_t& trigger, char (&date)[9], AccumulatedSnapshot& snapshot,
                  Sums& sums) {
    getTrigger(exchange, trigger);
    getDate(exchange, date);
    if (trigger == 1) {
        // A token the last settlement took whole while a peer was still
        // writing it goes on in the bytes that follow; they are part of it.
        if (snapshot.opened) snapshot.continued = continuesSettledToken(exchange.dir, snapshot.file);
        snapshot.startedMs = monotonicMs();
        readAndDivide(snapshot, sums);
    } else {
        skipAccumulated(snapshot);
    }
}

void settle(Exchange& exchange, const char (&date)[9], const Sums& sums, const AccumulatedSnapshot& snapshot) {
    if (snapshot.failed) {
        exchange.held = true;
        errno = snapshot.error;
        failed(exchange, "read", accumulatedName);
        showReadFailure();
        return;
    }
    // Every file it will write is open, and the journal written, before
    // the report says the settlement is complete.
    Settlement settlement;
    const char* unopened = unwritableFlag(exchange);
    if (unopened == nullptr)
        unopened = prepareSettlement(exchange, date, sums, snapshot.settled, snapshot.file, settlement);
    if (unopened != nullptr) {
        exchange.held = true;
        showUnopened(unopened);
        return;
    }
    // From here the journal is this process's until it is finished: a
    // later cycle that finishes it recovers it, and takes nothing over.
    exchange.journalled = settlement.journal.exchange;
    showAccountSuccess(sums);
    if (!recordSettlement(exchange, settlement)) {
        exchange.held = true;
        return;
    }
    exchange.journalled = FileIdentity{};
    logSettled(exchange, date, sums, snapshot);
}

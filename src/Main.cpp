// fare-settle: settles fare revenue between the bus and the metro operator.
// Every cycle it reads the exchange directory afresh; when the trigger file
// asks for it, it divides the accumulated fares, shows and records the sums,
// and hands the request back. It runs until a signal stops it.
#include "Cycle.h"
#include "Stop.h"
#include "exchange/accumulated.h"
#include "exchange/log.h"
#include "exchange/serving.h"
#include "exchange/settlement.h"
#include "report/report.h"
#include "text/text.h"

#include <cstdint>
#include <string_view>

int main(int argc, char** argv) {
    // --help and --version are the only arguments it looks at; any other is
    // ignored, as it always has been, so a start with stray arguments still
    // settles.
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        if (argument != "--help" && argument != "--version") continue;
        printText(argument == "--help" ? settleUsage : settleVersion);
        flushConsole();
        return 0;
    }
    blockStopSignals();
    // `trigger` and `date` carry from one cycle into the next; a trigger file
    // that cannot be read leaves the last request in force.
    std::int64_t trigger = 0;
    char date[9] = {};
    // The exchange directory, held for as long as this program serves it;
    // every file of the cycle is opened relative to it.
    Exchange exchange{-1, {}, {}};

    for (;;) {
        if (int stop = takeStopSignal()) endBySignal(stop);
        // What failed in the last cycle, on standard error, when it began
        // or ended there.
        sayFailures(exchange);
        // Another settlement program serves the directory: nothing is read
        // or written, not even its journal, until that one ends.
        if (!serveExchange(exchange)) {
            showAnotherSettler();
            continue;
        }
        // A settlement that a kill, a power cut or a failure cut short is
        // undone or finished before anything else is read; while it cannot
        // be, no new one may begin.
        if (!finishPending(exchange)) {
            exchange.held = true;
            holdFailure();
            continue;
        }

        Sums sums{};
        AccumulatedSnapshot snapshot{};

        dataCount(exchange, snapshot);
        ReceivingSet(exchange, trigger, date, snapshot, sums);

        if (trigger == 1)
            settle(exchange, date, sums, snapshot);
        else
            showIdle();
    }
}

#include "report/report.h"

#include "Stop.h"
#include "exchange/exchange.h"
#include "exchange/io.h"
#include "exchange/log.h"
#include "text/text.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>

namespace {

constexpr time_t reportPauseSeconds = 3;

void pause() {
    timespec left{reportPauseSeconds, 0};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

}  // namespace

void clearScreen() {
    // Whatever is buffered belongs on the screen before the clearing, so a
    // pipe or log file gets the bytes in the order a terminal shows them.
    flushConsole();
    runCommand("clear");
}

void showAccountSuccess(const Sums& sums) {
    clearScreen();
    printLine(settledText);
    printSum(totalLabel, sums.total);
    printSum(busLabel, sums.busShare);
    printSum(metroLabel, sums.metroShare);
    flushConsole();
    pause();
}

void holdFailure() {
    flushConsole();
    pause();
}

void showUnopened(const char* name) {
    clearScreen();
    printLine(openFailed);
    printText(unopenedFileLabel);
    printLine(name);
    holdFailure();
}

void showReadFailure() {
    clearScreen();
    printLine(openFailedRecords);
    holdFailure();
}

void showIdle() {
    clearScreen();
    printText(idleText);
    flushConsole();
}

void showAnotherSettler() {
    clearScreen();
    printText(anotherSettlerText);
    flushConsole();
}

void sayFailures(Exchange& exchange) {
    // The same turn tells the settlement log when a hold began or ended.
    logHolds(exchange);
    auto among = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    for (const std::string& line : exchange.failures)
        if (!among(exchange.said, line)) sayFailure(line, false);
    for (const std::string& line : exchange.said)
        if (!among(exchange.failures, line)) sayFailure(line, true);
    exchange.said.swap(exchange.failures);
    exchange.failures.clear();
}

#include "exchange/request.h"

#include "exchange/exchange.h"
#include "exchange/io.h"
#include "exchange/tokens.h"
#include "text/text.h"

#include <cerrno>
#include <fcntl.h>

namespace {

// Both files are tiny; a block this size reads them in one call, and a
// file that is not tiny is still read only as far as its first token.
constexpr std::size_t requestBlock = 4096;

}  // namespace

void getTrigger(Exchange& exchange, std::int64_t& trigger) {
    int fd = openFile(exchange.dir, triggerName, O_RDONLY);
    if (fd < 0) {
        failed(exchange, "open", triggerName);
        printLine(openFailedRequest);
        return;
    }
    TriggerScan scan{};
    char buffer[requestBlock];
    ssize_t n = 0;
    while (!scan.ended && (n = readSome(fd, buffer, sizeof buffer)) > 0)
        scanTrigger(scan, buffer, static_cast<std::size_t>(n));
    // A read error ends the file early: what was read before it counts.
    if (n < 0) failed(exchange, "read", triggerName);
    closeFile(fd);
    triggerValue(scan, trigger);
}

void getDate(Exchange& exchange, char (&date)[9]) {
    DateScan scan{};
    int fd = openFile(exchange.dir, timeName, O_RDONLY);
    if (fd < 0) {
        failed(exchange, "open", timeName);
        printLine(openFailedRequest);
    } else {
        char buffer[requestBlock];
        ssize_t n = 0;
        while (!scan.ended && (n = readSome(fd, buffer, sizeof buffer)) > 0)
            scanDate(scan, buffer, static_cast<std::size_t>(n));
        if (n < 0) failed(exchange, "read", timeName);
        closeFile(fd);
    }
    // The ninth byte stays 0, so the date is always a terminated text.
    for (std::size_t i = 0; i < sizeof scan.token; ++i) date[i] = scan.token[i];
}

const char* unwritableFlag(Exchange& exchange) {
    for (const char* name : {triggerName, successName}) {
        // Opened, not truncated: the flags stay as the peers left them.
        int fd = openFile(exchange.dir, name, O_WRONLY);
        if (fd >= 0) {
            closeFile(fd);
        } else if (errno != ENOENT) {
            failed(exchange, "open", name);
            return name;
        }
    }
    return nullptr;
}

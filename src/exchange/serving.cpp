#include "exchange/serving.h"

#include "exchange/exchange.h"
#include "exchange/identity.h"
#include "exchange/io.h"
#include "text/text.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

bool serveExchange(Exchange& exchange) {
    int& dir = exchange.dir;
    if (dir >= 0) {
        FileIdentity held{}, now{};
        if (identityOf(dir, held) && identityOfPath(AT_FDCWD, exchangeDirPath, now) && sameFile(held, now))
            return true;
        closeFile(dir);
        dir = -1;
    }
    int fd = openFile(AT_FDCWD, exchangeDirPath, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return failed(exchange, "open", exchangeDirPath) || true;
    // Only a file system that knows no directory locks is served without
    // one; a lock that is held, or that could not be tried just now (out
    // of lock records, a signal), is tried again at the next cycle.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno == EBADF || errno == EINVAL || errno == EOPNOTSUPP) {
        dir = fd;
        return true;
    }
    if (errno == EWOULDBLOCK)
        noteFailure(exchange, anotherSettlerNote);
    else
        failed(exchange, "flock", exchangeDirPath);
    closeFile(fd);
    return false;
}

Serving exchangeServed(const char* dir) {
    int fd = openFile(AT_FDCWD, dir, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return Serving::Unknown;
    // A shared lock for an instant: it fails only against a server's
    // exclusive one, and a settler that tries in that instant tries again
    // at its next cycle.
    Serving serving = Serving::Unknown;
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        serving = Serving::Free;
        ::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        serving = Serving::Served;
    }
    closeFile(fd);
    return serving;
}

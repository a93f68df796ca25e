#include "exchange/io.h"

#include "exchange/exchange.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

int openFile(int dir, const char* name, int flags, mode_t mode) {
    // Never blocking, so that a FIFO in a file's place cannot hold the cycle
    // in open(); never taking a terminal as the controlling one. Never
    // through a symbolic link: run as root, a link planted in the exchange
    // directory would have this program write, cut or empty any file it
    // names. A directory is only locked and synced, never written, and is
    // reached through links as its path says.
    bool directory = (flags & O_DIRECTORY) != 0;
    bool writing = (flags & O_ACCMODE) != O_RDONLY;
    // Truncated only once the file is known to be one that may be written:
    // O_TRUNC in open() would empty a second name's file before any check.
    bool truncate = (flags & O_TRUNC) != 0;
    int how = (flags & ~O_TRUNC) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (directory ? 0 : O_NOFOLLOW);
    // A settler cutting the record file holds a lease on it for a moment;
    // an open that does not block is refused meanwhile, and tried again.
    int fd;
    for (int leased = 0;; ++leased) {
        fd = ::openat(dir, name, how, mode);
        if (fd >= 0 || (errno != EINTR && (errno != EWOULDBLOCK || leased >= 5000))) break;
        if (errno == EWOULDBLOCK) {
            timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    if (fd < 0) return -1;
    // Only a regular file holds what peers exchange: a FIFO, device or
    // socket in its place is read or written by nobody, and cannot be
    // opened here (a directory only where one is asked for).
    struct stat st {};
    int why = 0;
    if (::fstat(fd, &st) != 0 || !(directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
        why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    // A file with a second name may be one outside the exchange directory,
    // hard-linked into it: not written, cut or punched through this one.
    else if (writing && !directory && st.st_nlink > 1)
        why = EMLINK;
    else if (truncate && st.st_size > 0 && ::ftruncate(fd, 0) != 0)
        why = errno;
    if (why == 0) return fd;
    ::close(fd);
    errno = why;
    return -1;
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool writeAllAt(int fd, const char* data, std::size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = ::pwrite(fd, data, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

bool syncFile(int fd) {
    // A failed fsync is final: the kernel may have dropped the dirty pages,
    // so a second call that succeeds would prove nothing.
    return ::fsync(fd) == 0;
}

bool closeFile(int fd) {
    // Linux releases the descriptor even when close reports EINTR, so it is
    // never retried; the error still counts as a failure.
    return ::close(fd) == 0;
}

ssize_t readSome(int fd, char* buffer, std::size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

ssize_t readData(int fd, DataCursor& cursor, char* buffer, std::size_t size) {
    constexpr std::int64_t noHoles = std::numeric_limits<std::int64_t>::max();
    // Twice at most: a file that ended where the data seemed to go on is
    // looked at once more, for data appended meanwhile.
    for (int look = 0; look < 2; ++look) {
        if (cursor.offset >= cursor.dataEnd) {
            off_t data = ::lseek(fd, cursor.offset, SEEK_DATA);
            if (data < 0 && errno == ENXIO) return 0;
            if (data < 0 && errno != EINVAL && errno != EOPNOTSUPP) return -1;
            if (data < 0) {
                cursor.dataEnd = noHoles;  // a file system that knows no holes
            } else {
                off_t hole = ::lseek(fd, data, SEEK_HOLE);
                if (hole < 0) return -1;
                cursor.offset = data;
                cursor.dataEnd = hole;
            }
        }
        auto want = static_cast<std::size_t>(std::min<std::int64_t>(cursor.dataEnd - cursor.offset,
                                                                     static_cast<std::int64_t>(size)));
        ssize_t n;
        do {
            n = ::pread(fd, buffer, want, cursor.offset);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return -1;
        if (n > 0) {
            cursor.offset += n;
            return n;
        }
        if (cursor.dataEnd == noHoles) return 0;
        cursor.dataEnd = cursor.offset;
    }
    return 0;
}

bool readAllAt(int fd, char* buffer, std::size_t size, off_t offset) {
    while (size > 0) {
        ssize_t n = ::pread(fd, buffer, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        buffer += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
    return true;
}

bool writeWholeFile(int dir, const char* name, std::string_view bytes) {
    int fd = openFile(dir, name, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return false;
    bool written = writeAll(fd, bytes.data(), bytes.size()) && syncFile(fd);
    return closeFile(fd) && written;
}

bool replaceFile(Exchange& exchange, const char* name, const char* newName, std::string_view bytes) {
    int fd = openFile(exchange.dir, newName, O_WRONLY | O_CREAT | O_TRUNC);
    if (fd < 0) return failed(exchange, "open", newName);
    bool written = (writeAll(fd, bytes.data(), bytes.size()) || failed(exchange, "write", newName)) &&
                   (syncFile(fd) || failed(exchange, "fsync", newName));
    if (!closeFile(fd) && written) written = failed(exchange, "close", newName);
    if (!written) {
        ::unlinkat(exchange.dir, newName, 0);
        return false;
    }
    if (::renameat(exchange.dir, newName, exchange.dir, name) != 0) return failed(exchange, "rename", name);
    return syncDirectory(exchange);
}

bool syncDirectory(int dir) {
    if (dir != AT_FDCWD) return syncFile(dir);
    int fd = openFile(AT_FDCWD, ".", O_RDONLY | O_DIRECTORY);
    if (fd < 0) return false;
    bool synced = syncFile(fd);
    return closeFile(fd) && synced;
}

bool syncDirectory(Exchange& exchange) {
    return syncDirectory(exchange.dir) || failed(exchange, "fsync", exchangeDirPath);
}

bool failed(Exchange& exchange, const char* call, const char* name) {
    std::string line = std::string(call) + " " + name + ": " + std::strerror(errno);
    noteFailure(exchange, std::move(line));
    return false;
}

void noteFailure(Exchange& exchange, std::string line) {
    for (const std::string& noted : exchange.failures)
        if (noted == line) return;
    exchange.failures.push_back(std::move(line));
}

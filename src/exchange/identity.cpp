/*
 * Reads a file's identity through statx, either for an open descriptor (empty path with
 * AT_EMPTY_PATH) or for a name under a directory without following a symbolic link; sameFile then
 * compares inode and birth time.
 */
#include "exchange/identity.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace {

bool identityAt(int dirFd, const char* path, int flags, FileIdentity& identity) {
    struct statx sx {};
    // An inode number is required; a birth time is optional.
    if (::statx(dirFd, path, flags, STATX_INO | STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_INO) == 0)
        return false;
    identity.inode = sx.stx_ino;
    bool born = (sx.stx_mask & STATX_BTIME) != 0;
    // Without a reported birth time both parts are 0, so two such identities compare by inode
    // alone.
    identity.bornSeconds = born ? sx.stx_btime.tv_sec : 0;
    identity.bornNanoseconds = born ? sx.stx_btime.tv_nsec : 0;
    return true;
}

}  // namespace

bool identityOf(int fd, FileIdentity& identity) { return identityAt(fd, "", AT_EMPTY_PATH, identity); }

bool identityOfPath(int dir, const char* name, FileIdentity& identity) {
    return identityAt(dir, name, AT_SYMLINK_NOFOLLOW, identity);
}

bool sameFile(const FileIdentity& a, const FileIdentity& b) {
    return a.inode == b.inode && a.bornSeconds == b.bornSeconds && a.bornNanoseconds == b.bornNanoseconds;
}

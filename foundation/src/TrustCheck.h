// Whether a module file could have been written, or could be replaced, by
// someone the process does not trust; looked at before the dynamic linker
// runs any of the file's code.
#pragma once

#include <qApi/qApi.h>

#include <sys/stat.h>

#include <string>

namespace qapi {

struct TrustVerdict {
    // StatusOk: trusted. StatusUntrusted: `reason` names the path that failed
    // and the rule it broke. StatusNotFound: the way could not be looked at
    // (a missing file, no regular file, a loop of links), with the system's
    // words in `reason`.
    qStatus status = StatusOk;
    std::string reason;
    // When trusted: the file's status as stat gives it, links followed, for
    // the checks that come next.
    struct stat file {};
};

// Judges the file at `path` and every directory in which its path is looked
// up (links followed, each link's own directory included): none may be
// changeable by anyone but root and the effective user. A directory that
// others may write to passes when it has the sticky bit.
//
// The file and the directory that holds it are looked at on every call; the
// directories above are walked once and remembered by path with device and
// inode, so that a file in a plugin directory costs two system calls (and the
// first of them spares the ELF check its own).
TrustVerdict JudgeModule(const char* path);

void SetTrustCheck(bool on) noexcept;
bool TrustCheckIsOn() noexcept;

}  // namespace qapi

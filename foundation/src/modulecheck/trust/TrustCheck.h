// Whether a module file could have been written, or could be replaced, by
// someone the process does not trust; looked at before the dynamic linker
// runs any of the file's code.
#pragma once

#include "platform/Descriptor.h"
#include "platform/Result.h"

#include <qApi/qApi.h>

#include <sys/stat.h>

#include <string>

namespace qapi {

// A module file that passed: open for reading, and its status, for the
// checks that come next; the same file the walk judged.
struct TrustedFile {
    struct stat status {};
    Descriptor descriptor;
};

// Judges the file at `path` and every directory in which its path is looked
// up, each opened from the one before without following links; a link is
// followed by the walk itself and judged where it lies. None may be
// changeable by anyone but root and the effective user. A directory that
// others may write to passes when it has the sticky bit, and a link in one
// counts only when root or the effective user owns it.
//
// The directory of an absolute path whose way passed is remembered: later
// files in the same directory (the same device and inode as before) cost
// the directory's stat and the file's open and fstat, as long as the last
// component is no link.
//
// For a place a library search looks, StatusNotFound says that nothing is
// there to be taken, while everything there on the way passed.
Result<TrustedFile> OpenTrustedModule(const char* path);

// A directory a library search names: StatusOk when it passes, is not
// there (what is there on the way passed) or cannot be looked in;
// StatusUntrusted when not. Unlike a plugin's directory, it may not be
// writable by others even with the sticky bit: the search takes the first
// file of the name it finds, so a name others add there first wins.
Outcome CheckSearchDirectory(const std::string& path);

void SetTrustCheck(bool on) noexcept;
bool TrustCheckIsOn() noexcept;

}  // namespace qapi

// What the structure check read of the module file it passed last on this
// thread, and which file that was: a note of the file just checked (by a
// load, or qDynamicLib_Check) is then read with no read of the file and no
// second pass of the rules.
#pragma once

#include "modulecheck/elf/ElfRules.h"
#include "platform/FileStatus.h"

#include <sys/stat.h>

#include <string>

namespace qapi {

class CheckedModule {
public:
    // This thread's, made on its first use (std::bad_alloc without memory).
    static CheckedModule& OfThisThread();

    // Written by the structure check; its texts keep their room from one
    // module to the next.
    elfrules::ModuleFacts facts;

    void Forget() noexcept { known_ = false; }
    // The file at `path` with the status `opened` passed the structure check,
    // which left its facts in `facts`.
    void Remember(const char* path, const struct stat& opened);
    // Whether `facts` are those of the file at `path`, whose status (links
    // followed) is `now`: the same path and the same FileStamp. A file
    // replaced or rewritten since is not.
    bool Holds(const char* path, const struct stat& now) const noexcept;

private:
    bool known_ = false;
    std::string path_;
    FileStamp stamp_;
};

}  // namespace qapi

// The crash journal's file on disk: opened only when it is a regular file
// of ours in directories nobody else may change, and replaced whole, so
// that a kill at any instant leaves the old contents or the new.
#pragma once

#include "platform/Descriptor.h"
#include "platform/Result.h"

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace OrvPlugin::journal {

using Descriptor = qapi::Descriptor;

// Opens the journal at `path` for reading and writing, creating it (mode
// 0600) when it is missing, and locks it. Refuses, naming the path and the
// rule, a path that is not a regular file (without opening it for writing),
// has other hard links, or fails the trust check with a directory above it;
// one that another manager of this process holds (see HeldJournal), and one
// that another process holds. Throws Orv::Exception.
Descriptor OpenJournal(const std::string& path);

// Keeps `file` known as a journal this process holds while it lives,
// whatever file the descriptor comes to hold, so that OpenJournal tells a
// second opening in this process from another process's.
class HeldJournal {
public:
    explicit HeldJournal(const Descriptor& file);
    ~HeldJournal();
    HeldJournal(const HeldJournal&) = delete;
    HeldJournal& operator=(const HeldJournal&) = delete;

private:
    const Descriptor* file_;
};

// Which file a descriptor or a path holds: device and inode.
struct FileId {
    unsigned long long device = 0;
    unsigned long long inode = 0;
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};
// The file `fd` holds; all zero when it cannot be examined.
FileId IdOf(int fd);

// What `path` names now, against the file held.
enum class AtPath { Held, Nothing, Other };
// `why` tells what is there instead, for a warning; "" when it is the one held.
AtPath LookAtPath(const std::string& path, const FileId& held, std::string& why);

// The whole file, read with plain reads (a mapping of a file that another
// process may cut would fault). A file longer than `limit` bytes is read
// only to its first `limit` + 1 bytes.
std::vector<unsigned char> ReadJournal(int fd, std::size_t limit);

// How ReplaceJournal puts the new file at the path: over the journal held,
// or only where nothing is, so that a file another process made there in
// the meantime is never replaced.
enum class Placing { Over, WhereNothingIs };

// Puts `bytes` in the journal's place: written to a new file beside it with
// its blocks reserved, synced, locked, and renamed to the path, which `held`
// then holds. On failure `held` is unchanged, the new file is gone, and the
// failure says what failed and why.
qapi::Outcome ReplaceJournal(const std::string& path, const std::vector<unsigned char>& bytes, Descriptor& held,
                             Placing placing = Placing::Over);

// For the journal's own tests, which kill the writer between any two of
// its system calls: called with 1, 2, ... before each system call of
// ReplaceJournal. Null (the default) calls nothing.
using ReplaceHook = void (*)(int call);
void SetReplaceHook(ReplaceHook hook);

// The boot the process runs in (the kernel's boot id); "" when unknown.
// Read once per process.
const std::string& CurrentBoot();

}  // namespace OrvPlugin::journal

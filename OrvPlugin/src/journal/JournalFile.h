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
// and one that another process holds. Throws Orv::Exception.
Descriptor OpenJournal(const std::string& path);

// The whole file, read with plain reads (a mapping of a file that another
// process may cut would fault). A file longer than `limit` bytes is read
// only to its first `limit` + 1 bytes.
std::vector<unsigned char> ReadJournal(int fd, std::size_t limit);

// Puts `bytes` in the journal's place: written to a new file beside it with
// its blocks reserved, synced, locked, and renamed over the old, which
// `held` then no longer is. On failure `held` is unchanged, the new file is
// gone, and the failure says what failed and why.
qapi::Outcome ReplaceJournal(const std::string& path, const std::vector<unsigned char>& bytes, Descriptor& held);

// For the journal's own tests, which kill the writer between any two of
// its system calls: called with 1, 2, ... before each system call of
// ReplaceJournal. Null (the default) calls nothing.
using ReplaceHook = void (*)(int call);
void SetReplaceHook(ReplaceHook hook);

// The boot the process runs in (the kernel's boot id); "" when unknown.
// Read once per process.
const std::string& CurrentBoot();

}  // namespace OrvPlugin::journal

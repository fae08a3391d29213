// /etc/ld.so.cache as the dynamic linker reads it: the files ldconfig found
// for each library name. Compiled into libqApi and into the inspector;
// nothing here is exported.
#pragma once

#include "platform/Result.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qapi {
namespace modulesearch {

// A file the cache lists for a name; `certain` false for one given for a
// processor feature, which the linker takes only on a processor that has it.
struct CacheEntry {
    std::string path;
    bool certain;
};

// One reading of the cache file, made when it is first asked: the linker
// maps the cache anew for every dlopen, so a reading held for one walk of
// a load sees the cache that load will, and ldconfig's next run is seen by
// the next walk.
class LdSoCache {
public:
    explicit LdSoCache(std::string path = "/etc/ld.so.cache") : path_(std::move(path)) {}

    // The files the cache lists for `name` and `machine`, in its order.
    // None when the cache cannot be read: the linker then goes on to the
    // default directories, and Problem() says why.
    std::vector<CacheEntry> FilesFor(const std::string& name, unsigned machine);

    // Why the cache could not be read, once it was asked; empty when it was.
    const std::string& Problem() const { return problem_; }

private:
    Outcome Load();

    std::string path_;
    bool loaded_ = false;
    std::string problem_;
    std::string bytes_;
    std::size_t base_ = 0;    // where the new format's header starts
    std::uint32_t count_ = 0;  // its entries
};

}  // namespace modulesearch
}  // namespace qapi

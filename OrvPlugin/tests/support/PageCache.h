// Whether a file's pages are in the page cache, and dropping them, so that a
// test can meet files as a device meets them at boot: on storage, not in
// memory.
#pragma once

#include <cstddef>
#include <string>

namespace TestSupport {

// Writes the file's dirty pages back and asks the kernel to drop its cached
// ones; pages that someone maps stay. False when the file cannot be opened.
bool DropFromPageCache(const std::string& path);

// How many of the file's pages are in the page cache (mincore).
std::size_t ResidentPages(const std::string& path);

}  // namespace TestSupport

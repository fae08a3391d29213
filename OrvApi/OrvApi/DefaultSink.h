// Private to libOrvApi (not installed): what the exception code asks of
// the default sink.
#pragma once

#include <cstdint>

namespace Orv::detail {

// Whether a record with `flags` would be written by the default sink now:
// no sink is installed, the level lets it through and standard error is
// not /dev/null. Back traces are written as one line there.
bool DefaultSinkWrites(std::uint64_t flags) noexcept;

}  // namespace Orv::detail

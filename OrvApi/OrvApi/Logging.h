// Log records: a line, a source label, flags, an operation name and a
// formatted message, delivered to one process-wide sink.
#pragma once

#include <OrvApi/Export.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Orv::Logging {

// The low byte is the level (1 warning, 2 error, 8 info); bit 63 is set on
// every record, bit 32 only on translated, user-facing records.
inline constexpr std::uint64_t LogInfo = 0x8000000000000008ull;
inline constexpr std::uint64_t LogWarning = 0x8000000000000001ull;
inline constexpr std::uint64_t LogError = 0x8000000000000002ull;
inline constexpr std::uint64_t LogUserError = 0x8000000100000002ull;

struct Record {
    int line;               // the caller's source line
    std::string label;      // the source-file label, e.g. "OrvPlugin/PluginManager"
    std::uint64_t flags;
    std::string operation;  // e.g. "Load"
    std::string message;    // the formatted text
};

using Sink = std::function<void(const Record&)>;

// Installs `sink` and returns the previous one; an empty sink restores the
// default, which writes one line per record to standard error with control
// characters escaped. Installed sinks receive the text unchanged.
ORVAPI_EXPORT Sink SetSink(Sink sink);

// printf-style; the message is formatted whole, whatever its length.
ORVAPI_EXPORT void Orv_Log(int line, const char* label, std::uint64_t flags, const char* operation,
                           const char* format, ...) __attribute__((format(printf, 5, 6)));

}  // namespace Orv::Logging

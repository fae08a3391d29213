/// \file
/// Log records: a line, a source label, flags, an operation name and a
/// formatted message, delivered to one process-wide sink.
#pragma once

#include <OrvApi/Export.h>

#include <cstdint>
#include <functional>
#include <string>

namespace Orv::Logging {

/// The low byte is the level (1 warning, 2 error, 8 info); bit 63 is set on
/// every record, bit 32 only on translated, user-facing records.
///@{
inline constexpr std::uint64_t LogInfo = 0x8000000000000008ull;
inline constexpr std::uint64_t LogWarning = 0x8000000000000001ull;
inline constexpr std::uint64_t LogError = 0x8000000000000002ull;
inline constexpr std::uint64_t LogUserError = 0x8000000100000002ull;
///@}

/// One log record, as the sink receives it.
struct Record {
    int line;               ///< the caller's source line
    std::string label;      ///< the source-file label, e.g. "OrvPlugin/PluginManager"
    std::uint64_t flags;    ///< LogInfo, LogWarning, LogError or LogUserError
    std::string operation;  ///< e.g. "Load"
    std::string message;    ///< the formatted text
};

/// Receives every record.
using Sink = std::function<void(const Record&)>;

/// Installs `sink` and returns the previous one; an empty sink restores the
/// default. The default writes one line per record to standard error,
///   "[W] OrvPlugin/PluginManager:123 Load: message"
/// ([I], [W], [E] by the level byte; other flags in hex), with control
/// characters (below 0x20, and 0x7f) written as `\xNN` and a backslash as `\\`,
/// so that outside text cannot forge or garble a line. Installed sinks
/// receive the text unchanged. The default, when returned, is a callable
/// that writes as described, and installing it again restores the default.
/// While standard error is /dev/null the default writes nothing; it finds
/// that out at its first record and again at the first after each SetSink,
/// so a host that redirects standard error later calls SetSink to say so.
/// It writes only records at or above its level (SetDefaultSinkLevel), and
/// a back trace (Orv::Exception::LogBackTrace) as one line.
/// Safe to call from any thread; a record being delivered finishes with the
/// sink it started with.
ORVAPI_EXPORT Sink SetSink(Sink sink);

/// Sets the lowest level the default sink writes, by the level byte of
/// `flags`: LogInfo (the start: every record), LogWarning (warnings and
/// errors) or LogError (errors only; LogUserError counts as an error).
/// Records whose level byte is none of these are always written. Installed
/// sinks receive every record whatever the level. Returns the level before
/// the call, as LogInfo, LogWarning or LogError. Safe to call from any
/// thread.
/// \throw std::invalid_argument when the level byte of `flags` is not one
/// of the three, naming the value; the level is then unchanged.
ORVAPI_EXPORT std::uint64_t SetDefaultSinkLevel(std::uint64_t flags);

/// printf-style; the message is formatted whole, whatever its length. Never
/// throws, so it is safe in destructors and handlers: when the record cannot
/// be built (no memory) or the sink throws, a line on standard error says
/// which record was lost and why.
ORVAPI_EXPORT void Orv_Log(int line, const char* label, std::uint64_t flags, const char* operation,
                           const char* format, ...) noexcept __attribute__((format(printf, 5, 6)));

}  // namespace Orv::Logging

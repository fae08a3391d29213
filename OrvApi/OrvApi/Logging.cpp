#include <OrvApi/Logging.h>

#include "DefaultSink.h"
#include "FormatText.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace Orv::Logging {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

bool NeedsEscape(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f || byte == '\\';
}

// Control characters become \xNN and a backslash \\, so a file or plugin
// name cannot end a line, start a forged one or drive the terminal, and the
// escaped text still reads back unambiguously.
std::size_t EscapedSize(std::string_view text) noexcept {
    std::size_t size = text.size();
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (NeedsEscape(byte)) {
            size += byte == '\\' ? 1 : 3;
        }
    }
    return size;
}

// Writes the escaped `text` at `out`, which has room for EscapedSize(text)
// bytes; returns the end.
char* PutEscapedText(char* out, std::string_view text) noexcept {
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (!NeedsEscape(byte)) {
            *out++ = character;
        } else if (byte == '\\') {
            *out++ = '\\';
            *out++ = '\\';
        } else {
            *out++ = '\\';
            *out++ = 'x';
            *out++ = HexDigits[byte >> 4];
            *out++ = HexDigits[byte & 0xf];
        }
    }
    return out;
}

char* PutText(char* out, std::string_view text) noexcept {
    std::memcpy(out, text.data(), text.size());
    return out + text.size();
}

// "[I] ", or the flags in hex for another level byte.
std::string_view LevelText(std::uint64_t flags, char (&other)[32]) noexcept {
    switch (flags & 0xff) {
    case 1:
        return "[W] ";
    case 2:
        return "[E] ";
    case 8:
        return "[I] ";
    default: {
        const int size =
            std::snprintf(other, sizeof other, "[0x%016llx] ", static_cast<unsigned long long>(flags));
        return std::string_view(other, static_cast<std::size_t>(size));
    }
    }
}

// The decimal digits of `value`, sign included, at the end of `digits`.
std::string_view DecimalText(int value, char (&digits)[16]) noexcept {
    const bool negative = value < 0;
    // Through unsigned, so that INT_MIN negates without overflow.
    unsigned magnitude = negative ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    char* start = std::end(digits);
    do {
        *--start = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (negative) {
        *--start = '-';
    }
    return std::string_view(start, static_cast<std::size_t>(std::end(digits) - start));
}

// "[W] OrvPlugin/PluginManager:123 Load: message", written with one call so
// that records of several threads do not interleave within a line. Built in
// a stack buffer when it fits, on the heap otherwise.
void WriteLine(int lineNumber, std::string_view label, std::uint64_t flags, std::string_view operation,
               std::string_view message) {
    char levelBuffer[32];
    char digitBuffer[16];
    const std::string_view level = LevelText(flags, levelBuffer);
    const std::string_view number = DecimalText(lineNumber, digitBuffer);
    const std::size_t size = level.size() + EscapedSize(label) + 1 + number.size() + 1 + EscapedSize(operation) +
                             2 + EscapedSize(message) + 1;
    char stackLine[1024];
    std::unique_ptr<char[]> heapLine;
    char* const line = size <= sizeof stackLine ? stackLine : (heapLine = std::make_unique<char[]>(size)).get();
    char* out = PutText(line, level);
    out = PutEscapedText(out, label);
    *out++ = ':';
    out = PutText(out, number);
    *out++ = ' ';
    out = PutEscapedText(out, operation);
    out = PutText(out, ": ");
    out = PutEscapedText(out, message);
    *out++ = '\n';
    std::fwrite(line, 1, static_cast<std::size_t>(out - line), stderr);
}

void WriteToStandardError(const Record& record) {
    WriteLine(record.line, record.label, record.flags, record.operation, record.message);
}

// Whether standard error is /dev/null, where nothing the default sink writes
// can be seen, so that a record need not even be formatted. Found out with
// one fstat at the first record and kept; SetSink makes the next record find
// out again, so that a host that redirects standard error later tells the
// sink by setting it.
enum class StandardErrorTarget : int { Unknown, Discards, Shows };
std::atomic<StandardErrorTarget> standardErrorTarget{StandardErrorTarget::Unknown};

bool StandardErrorIsDevNull() noexcept {
    const int descriptor = fileno(stderr);
    struct stat target {};
    if (descriptor < 0 || fstat(descriptor, &target) != 0) {
        return false;
    }
    return S_ISCHR(target.st_mode) && target.st_rdev == makedev(1, 3);
}

bool StandardErrorDiscards() noexcept {
    StandardErrorTarget known = standardErrorTarget.load(std::memory_order_relaxed);
    if (known == StandardErrorTarget::Unknown) {
        known = StandardErrorIsDevNull() ? StandardErrorTarget::Discards : StandardErrorTarget::Shows;
        standardErrorTarget.store(known, std::memory_order_relaxed);
    }
    return known == StandardErrorTarget::Discards;
}

// The default sink's level, as a rank: info 0, warning 1, error 2. A
// record of another level byte has rank -1 and is always written.
int LevelRank(std::uint64_t flags) noexcept {
    switch (flags & 0xff) {
    case 8:
        return 0;
    case 1:
        return 1;
    case 2:
        return 2;
    default:
        return -1;
    }
}

std::atomic<int> defaultSinkRank{0};

bool BelowDefaultSinkLevel(std::uint64_t flags) noexcept {
    const int rank = LevelRank(flags);
    return rank >= 0 && rank < defaultSinkRank.load(std::memory_order_relaxed);
}

// The default sink's path: no Record, the message formatted into a stack
// buffer when it fits, whole on the heap when it does not.
void WriteDefault(int line, const char* label, std::uint64_t flags, const char* operation, const char* format,
                  std::va_list args) {
    char stackText[512];
    std::string heapText;
    std::string_view message;
    int needed = -1;
    if (format != nullptr) {
        std::va_list copy;
        va_copy(copy, args);
        needed = std::vsnprintf(stackText, sizeof stackText, format, copy);
        va_end(copy);
    }
    if (needed >= 0 && static_cast<std::size_t>(needed) < sizeof stackText) {
        message = std::string_view(stackText, static_cast<std::size_t>(needed));
    } else {
        // Long, unformattable or without a format: the general path says
        // which, and never cuts the text.
        heapText = detail::FormatText(format, args);
        message = heapText;
    }
    WriteLine(line, label, flags, operation, message);
}

void PutEscaped(const char* text) noexcept {
    for (; text != nullptr && *text != '\0'; ++text) {
        const auto byte = static_cast<unsigned char>(*text);
        if (!NeedsEscape(byte)) {
            std::fputc(byte, stderr);
        } else if (byte == '\\') {
            std::fputs("\\\\", stderr);
        } else {
            std::fprintf(stderr, "\\x%02x", byte);
        }
    }
}

// Last resort when a record cannot be built or its sink throws: say so on
// standard error, without allocating.
void ReportLostRecord(int line, const char* label, const char* operation, const char* reason) noexcept {
    std::fputs("[E] OrvApi/Logging: a log record from ", stderr);
    PutEscaped(label);
    std::fprintf(stderr, ":%d ", line);
    PutEscaped(operation);
    std::fputs(" was lost: ", stderr);
    PutEscaped(reason);
    std::fputc('\n', stderr);
}

bool IsDefaultSink(const Sink& sink) {
    const auto* function = sink.target<void (*)(const Record&)>();
    return function != nullptr && *function == &WriteToStandardError;
}

// The installed sink; null stands for the default. A record is delivered
// through a shared copy taken under the lock, so a sink may log or swap the
// sink itself, and a sink replaced meanwhile lives until its call returns.
struct SinkSlot {
    std::mutex mutex;
    std::shared_ptr<const Sink> sink;
};

// Never destroyed: records may still be written while other statics of the
// process are destroyed.
SinkSlot& TheSlot() {
    static SinkSlot* const slot = new SinkSlot();
    return *slot;
}

std::shared_ptr<const Sink> CurrentSink() {
    SinkSlot& slot = TheSlot();
    const std::lock_guard<std::mutex> lock(slot.mutex);
    return slot.sink;
}

}  // namespace

std::uint64_t SetDefaultSinkLevel(std::uint64_t flags) {
    constexpr std::uint64_t byRank[] = {LogInfo, LogWarning, LogError};
    const int rank = LevelRank(flags);
    if (rank < 0) {
        char value[32];
        std::snprintf(value, sizeof value, "0x%016llx", static_cast<unsigned long long>(flags));
        throw std::invalid_argument(std::string("SetDefaultSinkLevel: the flags ") + value +
                                    " name no level; give LogInfo, LogWarning or LogError");
    }
    return byRank[defaultSinkRank.exchange(rank, std::memory_order_relaxed)];
}

Sink SetSink(Sink sink) {
    std::shared_ptr<const Sink> installed;
    if (sink && !IsDefaultSink(sink)) {
        installed = std::make_shared<const Sink>(std::move(sink));
    }
    SinkSlot& slot = TheSlot();
    std::shared_ptr<const Sink> previous;
    {
        const std::lock_guard<std::mutex> lock(slot.mutex);
        previous = std::exchange(slot.sink, std::move(installed));
    }
    standardErrorTarget.store(StandardErrorTarget::Unknown, std::memory_order_relaxed);
    if (previous == nullptr) {
        return Sink(&WriteToStandardError);
    }
    // Copied, since a record being delivered right now may still use it.
    return *previous;
}

void Orv_Log(int line, const char* label, std::uint64_t flags, const char* operation, const char* format,
             ...) noexcept {
    try {
        const std::shared_ptr<const Sink> sink = CurrentSink();
        if (sink == nullptr) {
            if (BelowDefaultSinkLevel(flags) || StandardErrorDiscards()) {
                return;
            }
            std::va_list args;
            va_start(args, format);
            try {
                WriteDefault(line, label != nullptr ? label : "", flags, operation != nullptr ? operation : "",
                             format, args);
            } catch (...) {
                va_end(args);
                throw;
            }
            va_end(args);
            return;
        }

        Record record{line, label != nullptr ? label : "", flags, operation != nullptr ? operation : "", {}};
        std::va_list args;
        va_start(args, format);
        try {
            record.message = detail::FormatText(format, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
        (*sink)(record);
    } catch (const std::exception& e) {
        ReportLostRecord(line, label, operation, e.what());
    } catch (...) {
        ReportLostRecord(line, label, operation, "the sink threw an exception of unknown type");
    }
}

}  // namespace Orv::Logging

namespace Orv::detail {

bool DefaultSinkWrites(std::uint64_t flags) noexcept {
    try {
        return Logging::CurrentSink() == nullptr && !Logging::BelowDefaultSinkLevel(flags) &&
               !Logging::StandardErrorDiscards();
    } catch (...) {
        return false;
    }
}

}  // namespace Orv::detail

#include <OrvApi/Logging.h>

#include "FormatText.h"

#include <cstdarg>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

namespace Orv::Logging {

namespace {

constexpr char HexDigits[] = "0123456789abcdef";

bool NeedsEscape(unsigned char byte) {
    return byte < 0x20 || byte == 0x7f || byte == '\\';
}

// Control characters become \xNN and a backslash \\, so a file or plugin
// name cannot end a line, start a forged one or drive the terminal, and the
// escaped text still reads back unambiguously.
void AppendEscaped(std::string& line, const std::string& text) {
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (!NeedsEscape(byte)) {
            line += character;
        } else if (byte == '\\') {
            line += "\\\\";
        } else {
            const char escaped[] = {'\\', 'x', HexDigits[byte >> 4], HexDigits[byte & 0xf]};
            line.append(escaped, sizeof escaped);
        }
    }
}

void AppendLevel(std::string& line, std::uint64_t flags) {
    switch (flags & 0xff) {
    case 1:
        line += "[W] ";
        return;
    case 2:
        line += "[E] ";
        return;
    case 8:
        line += "[I] ";
        return;
    default: {
        char text[32];
        std::snprintf(text, sizeof text, "[0x%016llx] ", static_cast<unsigned long long>(flags));
        line += text;
    }
    }
}

// "[W] OrvPlugin/PluginManager:123 Load: message", written with one call so
// that records of several threads do not interleave within a line.
void WriteToStandardError(const Record& record) {
    std::string line;
    line.reserve(record.label.size() + record.operation.size() + record.message.size() + 32);
    AppendLevel(line, record.flags);
    AppendEscaped(line, record.label);
    line += ':';
    line += std::to_string(record.line);
    line += ' ';
    AppendEscaped(line, record.operation);
    line += ": ";
    AppendEscaped(line, record.message);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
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
    if (previous == nullptr) {
        return Sink(&WriteToStandardError);
    }
    // Copied, since a record being delivered right now may still use it.
    return *previous;
}

void Orv_Log(int line, const char* label, std::uint64_t flags, const char* operation, const char* format,
             ...) noexcept {
    try {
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

        const std::shared_ptr<const Sink> sink = CurrentSink();
        if (sink == nullptr) {
            WriteToStandardError(record);
        } else {
            (*sink)(record);
        }
    } catch (const std::exception& e) {
        ReportLostRecord(line, label, operation, e.what());
    } catch (...) {
        ReportLostRecord(line, label, operation, "the sink threw an exception of unknown type");
    }
}

}  // namespace Orv::Logging

#include <OrvApi/Exception.h>
#include <OrvApi/Logging.h>

#include "DefaultSink.h"
#include "FormatText.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

namespace Orv {

using Logging::LogError;
using Logging::Orv_Log;

namespace {

constexpr const char* SourceLabel = "OrvApi/Exception";

// Enough frames to reach from a throw site deep in a plugin load to the
// host's main loop, without making every exception expensive.
constexpr int MaxFrames = 64;

// Deeper levels still indent, but never by more than this.
constexpr int MaxIndentLevel = 100;

int IndentWidth(int level) {
    if (level < 0) {
        return 0;
    }
    return 2 * (level < MaxIndentLevel ? level : MaxIndentLevel);
}

const char* OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

struct FreeDeleter {
    void operator()(char* text) const noexcept { std::free(text); }
};

std::string Demangled(const char* name) {
    int status = 0;
    const std::unique_ptr<char, FreeDeleter> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status));
    return status == 0 && demangled ? std::string(demangled.get()) : std::string(name);
}

// std::throw_with_nested throws a class of the standard library derived
// from the given one; the reader wants the type the thrower named.
std::string WithoutNestingWrapper(std::string type) {
    for (const char* wrapper : {"std::_Nested_exception<", "std::__nested<"}) {
        const std::size_t length = std::strlen(wrapper);
        if (type.size() > length && type.compare(0, length, wrapper) == 0 && type.back() == '>') {
            return type.substr(length, type.size() - length - 1);
        }
    }
    return type;
}

// Any object of this library: tells which frames of a stack lie inside it.
const int moduleAnchor = 0;

const void* ModuleBase(const void* address) {
    Dl_info info{};
    return dladdr(address, &info) != 0 ? info.dli_fbase : nullptr;
}

void LogFrame(std::size_t index, void* frame) {
    // A return address may lie just past its function's end (after a call
    // that does not return), so look up the byte before it.
    const auto address = reinterpret_cast<std::uintptr_t>(frame);
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(address - 1), &info) == 0) {
        Orv_Log(__LINE__, SourceLabel, LogError, "LogBackTrace", "#%zu %p", index, frame);
        return;
    }
    const char* module = info.dli_fname != nullptr && info.dli_fname[0] != '\0' ? info.dli_fname : "?";
    if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
        const std::string function = Demangled(info.dli_sname);
        Orv_Log(__LINE__, SourceLabel, LogError, "LogBackTrace", "#%zu %s+0x%zx (%s)", index, function.c_str(),
                static_cast<std::size_t>(address - reinterpret_cast<std::uintptr_t>(info.dli_saddr)), module);
        return;
    }
    Orv_Log(__LINE__, SourceLabel, LogError, "LogBackTrace", "#%zu %s+0x%zx", index, module,
            static_cast<std::size_t>(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
}

std::string BaseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// The frames as one line, innermost first: "Function(args) (module)" where
// dladdr names the function, "module+0x<offset>" where the module exports
// no symbol for it, offsets of one module in a row joined by commas.
std::string OneLineStack(const std::vector<void*>& stack, std::size_t first) {
    std::string line;
    std::string lastModule;
    bool lastUnnamed = false;
    char offset[32];
    for (std::size_t index = first; index < stack.size(); ++index) {
        const auto address = reinterpret_cast<std::uintptr_t>(stack[index]);
        Dl_info info{};
        if (dladdr(reinterpret_cast<void*>(address - 1), &info) == 0) {
            std::snprintf(offset, sizeof offset, "%p", stack[index]);
            line += (line.empty() ? "" : " < ") + std::string(offset);
            lastUnnamed = false;
            continue;
        }
        const std::string module =
            BaseName(info.dli_fname != nullptr && info.dli_fname[0] != '\0' ? info.dli_fname : "?");
        if (info.dli_sname != nullptr && info.dli_saddr != nullptr) {
            line += (line.empty() ? "" : " < ") + Demangled(info.dli_sname) + " (" + module + ")";
            lastUnnamed = false;
            continue;
        }
        std::snprintf(offset, sizeof offset, "0x%zx",
                      static_cast<std::size_t>(address - reinterpret_cast<std::uintptr_t>(info.dli_fbase)));
        if (lastUnnamed && module == lastModule) {
            line += std::string(",") + offset;
        } else {
            line += (line.empty() ? "" : " < ") + module + "+" + offset;
        }
        lastModule = module;
        lastUnnamed = true;
    }
    return line;
}

void LogOther(const std::exception& e, int level) {
    const std::string type = Exception::TypeName(e);
    Orv_Log(__LINE__, SourceLabel, LogError, "LogException", "%*s%s: %s", IndentWidth(level), "", type.c_str(),
            OrEmpty(e.what()));
}

void LogUnknown(int level) {
    Orv_Log(__LINE__, SourceLabel, LogError, "LogException", "%*sunknown exception", IndentWidth(level), "");
}

std::exception_ptr NestedIn(const std::nested_exception* nested) noexcept {
    return nested != nullptr ? nested->nested_ptr() : nullptr;
}

}  // namespace

struct Exception::Details {
    Details(int line_, const char* label_, qStatus status_, const char* operation_)
        : line(line_), label(OrEmpty(label_)), status(status_), operation(OrEmpty(operation_)) {
        // Read before any other foundation call can replace the kept reason.
        if (status != StatusOk && qError_Status() == status) {
            reason = OrEmpty(qError_Reason());
        }
        CaptureStack();
    }

    void CaptureStack() {
        void* frames[MaxFrames];
        const int count = backtrace(frames, MaxFrames);
        stack.assign(frames, frames + (count > 0 ? count : 0));
    }

    void SetPlainMessage() {
        const char* statusName = OrEmpty(qStatus_Name(status));
        message = reason.empty() ? operation + " failed (" + statusName + ")"
                                 : operation + ": " + statusName + ": " + reason;
    }

    int line;
    std::string label;
    qStatus status;
    std::string operation;
    std::string message;
    std::string reason;
    bool formatted = false;
    std::vector<void*> stack;
};

Exception::Exception(int line, const char* label, qStatus status, const char* operation) {
    auto details = std::make_shared<Details>(line, label, status, operation);
    details->SetPlainMessage();
    details_ = std::move(details);
}

Exception::Exception(int line, const char* label, qStatus status, const char* operation, const char* format, ...) {
    auto details = std::make_shared<Details>(line, label, status, operation);
    if (format == nullptr) {
        details->SetPlainMessage();
    } else {
        std::va_list args;
        va_start(args, format);
        try {
            details->message = detail::FormatText(format, args);
        } catch (...) {
            va_end(args);
            throw;
        }
        va_end(args);
        details->formatted = true;
    }
    details_ = std::move(details);
}

// Copies share the immutable state; a "moved" exception keeps it too, so
// that no copy or move can throw or leave an empty exception behind.
Exception::Exception(const Exception&) noexcept = default;
Exception::Exception(Exception&& other) noexcept : std::exception(other), details_(other.details_) {}
Exception& Exception::operator=(const Exception&) noexcept = default;
Exception& Exception::operator=(Exception&& other) noexcept {
    std::exception::operator=(other);
    details_ = other.details_;
    return *this;
}
Exception::~Exception() = default;

qStatus Exception::Status() const noexcept {
    return details_->status;
}

const char* Exception::what() const noexcept {
    return details_->message.c_str();
}

const char* Exception::Operation() const noexcept {
    return details_->operation.c_str();
}

const char* Exception::Label() const noexcept {
    return details_->label.c_str();
}

int Exception::Line() const noexcept {
    return details_->line;
}

const char* Exception::Reason() const noexcept {
    return details_->reason.c_str();
}

std::string Exception::TypeName(const std::exception& e) {
    return WithoutNestingWrapper(Demangled(typeid(e).name()));
}

void Exception::LogException(const std::exception& e, int level) noexcept {
    // One exception at a time, following the chain of nested ones in a loop:
    // a long chain costs no stack.
    const auto logOne = [](const std::exception& current, int currentLevel) {
        const auto* orv = dynamic_cast<const Exception*>(&current);
        if (orv == nullptr) {
            LogOther(current, currentLevel);
            return;
        }
        const Details& details = *orv->details_;
        const std::string type = TypeName(current);
        const bool showReason = details.formatted && !details.reason.empty();
        Orv_Log(__LINE__, SourceLabel, LogError, "LogException", "%*s%s %s (%d) in %s at %s:%d: %s%s%s%s",
                IndentWidth(currentLevel), "", type.c_str(), OrEmpty(qStatus_Name(details.status)), details.status,
                details.operation.c_str(), details.label.c_str(), details.line, OrEmpty(current.what()),
                showReason ? " [reason: " : "", showReason ? details.reason.c_str() : "", showReason ? "]" : "");
    };
    try {
        logOne(e, level);
        std::exception_ptr next = NestedIn(dynamic_cast<const std::nested_exception*>(&e));
        for (int depth = level + 1; next != nullptr; ++depth) {
            try {
                std::rethrow_exception(next);
            } catch (const std::exception& nested) {
                logOne(nested, depth);
                next = NestedIn(dynamic_cast<const std::nested_exception*>(&nested));
            } catch (const std::nested_exception& nested) {
                LogUnknown(depth);
                next = NestedIn(&nested);
            } catch (...) {
                LogUnknown(depth);
                next = nullptr;
            }
        }
    } catch (...) {
        // Logging must not add a failure to the one being reported; Orv_Log
        // already reports a record it could not deliver.
    }
}

void Exception::LogBackTrace(const std::exception& e) noexcept {
    try {
        const auto* orv = dynamic_cast<const Exception*>(&e);
        if (orv == nullptr) {
            const std::string type = TypeName(e);
            Orv_Log(__LINE__, SourceLabel, LogError, "LogBackTrace",
                    "No back trace: %s carries none; only Orv::Exception captures one.", type.c_str());
            return;
        }
        const Details& details = *orv->details_;
        // The stack begins in this library's constructor (behind a
        // sanitizer's wrapper of backtrace, if any); the throw site is the
        // first frame after it.
        const void* ownBase = ModuleBase(&moduleAnchor);
        const auto isOwn = [ownBase](void* frame) { return ownBase != nullptr && ModuleBase(frame) == ownBase; };
        const auto& stack = details.stack;
        std::size_t first = 0;
        while (first < stack.size() && !isOwn(stack[first])) {
            ++first;
        }
        if (first == stack.size()) {
            first = 0;
        }
        while (first < stack.size() && isOwn(stack[first])) {
            ++first;
        }
        const std::size_t count = stack.size() - first;
        const std::string type = TypeName(e);
        if (detail::DefaultSinkWrites(LogError)) {
            // On standard error, one line instead of one per frame.
            const std::string frames = OneLineStack(stack, first);
            Orv_Log(__LINE__, SourceLabel, LogError, "LogBackTrace", "Back trace of %s thrown in %s at %s:%d: %s",
                    type.c_str(), details.operation.c_str(), details.label.c_str(), details.line, frames.c_str());
            return;
        }
        Orv_Log(__LINE__, SourceLabel, LogError, "LogBackTrace", "Back trace of %s thrown in %s at %s:%d (%zu frames):",
                type.c_str(), details.operation.c_str(), details.label.c_str(), details.line, count);
        for (std::size_t index = 0; index < count; ++index) {
            LogFrame(index, stack[first + index]);
        }
    } catch (...) {
        // As in LogException: never a second failure.
    }
}

}  // namespace Orv

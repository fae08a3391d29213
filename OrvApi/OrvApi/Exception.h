// The exception type of the platform: a status, the operation that failed,
// a message, and the call stack captured where it was built.
#pragma once

#include <OrvApi/Export.h>
#include <qApi/qApi.h>

#include <exception>
#include <string>
#include <vector>

namespace Orv {

class ORVAPI_EXPORT Exception : public std::exception {
public:
    // Without a message format. When the calling thread's last foundation
    // call failed with `status`, the foundation's reason (the dynamic
    // linker's words, say) becomes part of what().
    Exception(int line, const char* label, qStatus status, const char* operation);
    // With a printf-style message format; what() is the formatted message.
    Exception(int line, const char* label, qStatus status, const char* operation, const char* format,
              ...) __attribute__((format(printf, 6, 7)));

    Exception(const Exception&);
    Exception(Exception&&) noexcept;
    Exception& operator=(const Exception&);
    Exception& operator=(Exception&&) noexcept;
    ~Exception() override;

    qStatus Status() const noexcept;
    const char* what() const noexcept override;
    const char* Operation() const noexcept;
    const char* Label() const noexcept;
    int Line() const noexcept;
    // The foundation's reason kept at construction, or "".
    const char* Reason() const noexcept;

    // Logs `e` (LogError) and then, one level deeper each, every exception
    // nested inside it. Works for any std::exception.
    static void LogException(const std::exception& e, int level);
    // Logs the call stack captured when `e` was built, symbolised and
    // demangled; for an exception that is not an Orv::Exception, says so.
    static void LogBackTrace(const std::exception& e);

private:
    int line_;
    std::string label_;
    qStatus status_;
    std::string operation_;
    std::string message_;
    std::string reason_;
    std::vector<void*> stack_;
};

}  // namespace Orv

// Throws an Orv::Exception at the caller's line with the file's label, which
// the including file defines as ORV_SOURCE_LABEL.
// Arguments: status, operation name, then optionally a format and its arguments.
#define ORV_THROW(...) throw ::Orv::Exception(__LINE__, ORV_SOURCE_LABEL, __VA_ARGS__)

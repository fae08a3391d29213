/// \file
/// The exception type of the platform: a status, the operation that failed,
/// a message, and the call stack captured where it was built.
#pragma once

#include <OrvApi/Export.h>
#include <qApi/qApi.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace Orv {

/// The platform's exception: a status, the operation that failed, a message,
/// and the call stack captured where it was built; thrown by value, caught by
/// reference, nested with std::throw_with_nested.
///
/// what() of an exception built without a format (a null format counts as
/// none):
///   "<operation>: <status name>: <reason>"  when the calling thread's last
///                                            foundation call failed with this
///                                            same status and kept a reason,
///                                            e.g. "Load: StatusNotFound:
///                                            libfoo.so: cannot open shared
///                                            object file: No such file or
///                                            directory";
///   "<operation> failed (<status name>)"    otherwise.
/// Built with a format, what() is exactly the formatted text, whatever its
/// length; the foundation's reason, if any, is still kept in Reason().
///
/// The state is shared between copies and never changes, so copying and
/// moving cannot throw (as a thrown object requires), and a moved-from
/// exception stays whole.
class ORVAPI_EXPORT Exception : public std::exception {
public:
    /// Without a message format. When the calling thread's last foundation
    /// call failed with `status`, the foundation's reason (the dynamic
    /// linker's words, say) becomes part of what().
    Exception(int line, const char* label, qStatus status, const char* operation);
    /// With a printf-style message format; what() is the formatted message.
    Exception(int line, const char* label, qStatus status, const char* operation, const char* format,
              ...) __attribute__((format(printf, 6, 7)));

    /// Copies and moves share the one unchanging state.
    ///@{
    Exception(const Exception&) noexcept;
    Exception(Exception&&) noexcept;
    Exception& operator=(const Exception&) noexcept;
    Exception& operator=(Exception&&) noexcept;
    ///@}
    ~Exception() override;

    /// The status it was built with.
    qStatus Status() const noexcept;
    /// The text described above.
    const char* what() const noexcept override;
    /// The name of the operation that failed.
    const char* Operation() const noexcept;
    /// The source-file label and line where it was built.
    ///@{
    const char* Label() const noexcept;
    int Line() const noexcept;
    ///@}
    /// The foundation's reason kept at construction, or "".
    const char* Reason() const noexcept;

    /// Logs `e` and then, one level deeper each, every exception nested
    /// inside it by std::throw_with_nested (a nesting that holds nothing ends
    /// the chain instead of ending the process), for any std::exception: one
    /// LogError record each under operation "LogException", indented by two
    /// spaces per level. An Orv::Exception reads
    ///   "<type> <status name> (<status>) in <operation> at <label>:<line>: <what>"
    /// (plus " [reason: <reason>]" when it was built with a format and kept a
    /// foundation reason); any other exception "<type>: <what>"; a nested
    /// exception that is not a std::exception "unknown exception".
    /// Never throws.
    static void LogException(const std::exception& e, int level) noexcept;
    /// Logs the call stack captured when `e` was built, as LogError records
    /// under operation "LogBackTrace": a headline, then one record per frame,
    /// "#<n> <demangled function>+0x<offset> (<module>)" or, where the module
    /// exports no symbol for the address, "#<n> <module>+0x<offset>". Frames
    /// inside this library's own exception code are left out, and so are the
    /// stacks of nested exceptions (each is logged where it is caught). For an
    /// exception that is not an Orv::Exception, one record saying that it
    /// carries no back trace. Never throws.
    static void LogBackTrace(const std::exception& e) noexcept;
    /// The demangled type of `e` as its thrower named it (without the wrapper
    /// that std::throw_with_nested adds), as LogException writes it.
    static std::string TypeName(const std::exception& e);

private:
    struct Details;
    std::shared_ptr<const Details> details_;
};

}  // namespace Orv

/// Throws an Orv::Exception at the caller's line with the file's label, which
/// the including file defines as ORV_SOURCE_LABEL.
/// Arguments: status, operation name, then optionally a format and its arguments.
#define ORV_THROW(...) throw ::Orv::Exception(__LINE__, ORV_SOURCE_LABEL, __VA_ARGS__)

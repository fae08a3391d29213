// The whole reason of a failure: the exception and every exception nested
// inside it, outermost first.
#pragma once

#include "LogCapture.h"

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Inspect {

struct ExceptionLevel {
    int depth = 0;             // 0 for the outermost
    std::string type;          // "Orv::Exception", "std::runtime_error", "unknown exception"
    std::optional<int> status; // Orv::Exception only
    std::string statusName;    // qStatus_Name of the status
    std::string operation;     // the operation that threw (Orv::Exception only)
    std::string text;          // what()
    std::string reason;        // the foundation's kept reason, e.g. the dynamic linker's words
};

using ExceptionChain = std::vector<ExceptionLevel>;

// Walks `e` with std::rethrow_if_nested.
ExceptionChain ChainOf(const std::exception& e);
// For a caught exception that is not a std::exception.
ExceptionChain UnknownChain();

// Orv::Exception::LogException writes one record per level; these read the
// records back, for failures that only the log tells about (LoadAll and
// LoadEarlyPlugins catch them and go on). `first` is the first record of the
// run; the run ends at the first record of another operation.
ExceptionChain ChainFromLogRecords(const Records& records, std::size_t& first);
ExceptionLevel ParseLogExceptionMessage(std::string_view message);

// The deepest level's kept reason, or "".
std::string DeepestReason(const ExceptionChain& chain);

}  // namespace Inspect

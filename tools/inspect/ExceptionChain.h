// The whole reason of a failure: the exception and every exception nested
// inside it, outermost first.
#pragma once

#include <exception>
#include <optional>
#include <string>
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

// The exception being handled on this thread; empty when there is none.
ExceptionChain ChainOfCurrent();

// The deepest level's kept reason, or "".
std::string DeepestReason(const ExceptionChain& chain);

}  // namespace Inspect

/*
 * Flattens a nested C++ exception into a list of levels, the outermost at depth 0 and each cause
 * one deeper. ChainOf follows the std::nested_exception links, ChainOfCurrent starts from the
 * exception being handled, and DeepestReason picks the innermost reason from the finished list.
 * The levels hold copies of the texts, so a chain can be kept after the exceptions are gone.
 */
#include "ExceptionChain.h"

#include <OrvApi/Exception.h>
#include <qApi/qApi.h>

#include <string_view>

namespace Inspect {
namespace {

constexpr std::string_view UnknownException = "unknown exception";

// Building a std::string from a null pointer is undefined, so null becomes the empty string.
std::string OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

ExceptionLevel LevelOf(const std::exception& e, int depth) {
    ExceptionLevel level;
    level.depth = depth;
    level.type = Orv::Exception::TypeName(e);
    level.text = OrEmpty(e.what());
    // Only the library's own exceptions carry a status, operation and reason; for others those
    // fields keep their defaults.
    if (const auto* orv = dynamic_cast<const Orv::Exception*>(&e)) {
        level.status = orv->Status();
        level.statusName = OrEmpty(qStatus_Name(orv->Status()));
        level.operation = OrEmpty(orv->Operation());
        level.reason = OrEmpty(orv->Reason());
    }
    return level;
}

ExceptionLevel UnknownLevel(int depth) {
    ExceptionLevel level;
    level.depth = depth;
    level.type = std::string(UnknownException);
    return level;
}

std::exception_ptr NestedIn(const std::nested_exception* nested) {
    // nested_ptr is itself null when nothing was being handled as the exception was made, which
    // ends the chain just as a missing link does.
    return nested != nullptr ? nested->nested_ptr() : nullptr;
}

}  // namespace

ExceptionChain ChainOf(const std::exception& e) {
    ExceptionChain chain{LevelOf(e, 0)};
    // A loop rather than recursion: a long chain costs no stack.
    std::exception_ptr next = NestedIn(dynamic_cast<const std::nested_exception*>(&e));
    for (int depth = 1; next != nullptr; ++depth) {
        try {
            std::rethrow_exception(next);
        } catch (const std::exception& inner) {
            chain.push_back(LevelOf(inner, depth));
            next = NestedIn(dynamic_cast<const std::nested_exception*>(&inner));
        } catch (const std::nested_exception& inner) {
            chain.push_back(UnknownLevel(depth));
            next = inner.nested_ptr();
        } catch (...) {
            chain.push_back(UnknownLevel(depth));
            next = nullptr;
        }
    }
    return chain;
}

ExceptionChain UnknownChain() {
    return {UnknownLevel(0)};
}

ExceptionChain ChainOfCurrent() {
    const std::exception_ptr current = std::current_exception();
    // Outside a handler there is no exception to describe, so the chain is empty rather than one
    // unknown level.
    if (current == nullptr) {
        return {};
    }
    try {
        // An exception_ptr cannot be inspected directly; rethrowing it is how its type is reached.
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return ChainOf(e);
    } catch (...) {
        return UnknownChain();
    }
}

std::string DeepestReason(const ExceptionChain& chain) {
    // Walks from the innermost level outwards and skips levels without a reason: with reasons "a",
    // "b" and "" from the outside in, the result is "b".
    for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
        if (!level->reason.empty()) {
            return level->reason;
        }
    }
    return "";
}

}  // namespace Inspect

#include "ExceptionChain.h"

#include <OrvApi/Exception.h>
#include <qApi/qApi.h>

namespace Inspect {
namespace {

constexpr std::string_view UnknownException = "unknown exception";

std::string OrEmpty(const char* text) {
    return text != nullptr ? text : "";
}

ExceptionLevel LevelOf(const std::exception& e, int depth) {
    ExceptionLevel level;
    level.depth = depth;
    level.type = Orv::Exception::TypeName(e);
    level.text = OrEmpty(e.what());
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
    return nested != nullptr ? nested->nested_ptr() : nullptr;
}

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// Where `text` at `position` holds "-?[0-9]+", the position after it; else npos.
std::size_t AfterNumber(std::string_view text, std::size_t position) {
    if (position < text.size() && text[position] == '-') {
        ++position;
    }
    const std::size_t digits = position;
    while (position < text.size() && IsDigit(text[position])) {
        ++position;
    }
    return position > digits ? position : std::string_view::npos;
}

// The reason as LogException shows it: appended as " [reason: ...]" to a
// formatted message, or inside what() of an unformatted one, which reads
// "<operation>: <status name>: <reason>".
void SeparateReason(ExceptionLevel& level) {
    constexpr std::string_view marker = " [reason: ";
    const std::size_t at = level.text.rfind(marker);
    if (at != std::string::npos && !level.text.empty() && level.text.back() == ']') {
        level.reason = level.text.substr(at + marker.size(), level.text.size() - at - marker.size() - 1);
        level.text.erase(at);
        return;
    }
    const std::string unformatted = level.operation + ": " + level.statusName + ": ";
    if (level.text.size() > unformatted.size() && level.text.compare(0, unformatted.size(), unformatted) == 0) {
        level.reason = level.text.substr(unformatted.size());
    }
}

// "<type> <status name> (<status>) in <operation> at <label>:<line>: <what>"
bool ParseOrvForm(std::string_view rest, ExceptionLevel& level) {
    for (std::size_t open = rest.find(" ("); open != std::string_view::npos; open = rest.find(" (", open + 1)) {
        const std::size_t numberEnd = AfterNumber(rest, open + 2);
        constexpr std::string_view inMarker = ") in ";
        if (numberEnd == std::string_view::npos || rest.substr(numberEnd, inMarker.size()) != inMarker) {
            continue;
        }
        const std::string_view head = rest.substr(0, open);
        const std::size_t space = head.rfind(' ');
        if (space == std::string_view::npos || space == 0) {
            continue;
        }
        const std::string_view tail = rest.substr(numberEnd + inMarker.size());
        const std::size_t at = tail.find(" at ");
        if (at == std::string_view::npos) {
            continue;
        }
        const std::string_view location = tail.substr(at + 4);
        // The label ends at the first ":<line>: ".
        for (std::size_t colon = location.find(':'); colon != std::string_view::npos;
             colon = location.find(':', colon + 1)) {
            std::size_t lineEnd = colon + 1;
            while (lineEnd < location.size() && IsDigit(location[lineEnd])) {
                ++lineEnd;
            }
            if (lineEnd == colon + 1 || location.substr(lineEnd, 2) != ": ") {
                continue;
            }
            level.type = std::string(head.substr(0, space));
            level.statusName = std::string(head.substr(space + 1));
            level.status = std::atoi(std::string(rest.substr(open + 2, numberEnd - open - 2)).c_str());
            level.operation = std::string(tail.substr(0, at));
            level.text = std::string(location.substr(lineEnd + 2));
            SeparateReason(level);
            return true;
        }
    }
    return false;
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

ExceptionLevel ParseLogExceptionMessage(std::string_view message) {
    std::size_t indent = 0;
    while (indent < message.size() && message[indent] == ' ') {
        ++indent;
    }
    const std::string_view rest = message.substr(indent);
    ExceptionLevel level;
    level.depth = static_cast<int>(indent / 2);
    if (rest == UnknownException) {
        level.type = std::string(UnknownException);
        return level;
    }
    if (ParseOrvForm(rest, level)) {
        return level;
    }
    // "<type>: <what>"
    const std::size_t colon = rest.find(": ");
    if (colon == std::string_view::npos) {
        level.text = std::string(rest);
        return level;
    }
    level.type = std::string(rest.substr(0, colon));
    level.text = std::string(rest.substr(colon + 2));
    return level;
}

ExceptionChain ChainFromLogRecords(const Records& records, std::size_t& first) {
    ExceptionChain chain;
    for (; first < records.size() && records[first].operation == "LogException"; ++first) {
        chain.push_back(ParseLogExceptionMessage(records[first].message));
    }
    return chain;
}

std::string DeepestReason(const ExceptionChain& chain) {
    for (auto level = chain.rbegin(); level != chain.rend(); ++level) {
        if (!level->reason.empty()) {
            return level->reason;
        }
    }
    return "";
}

}  // namespace Inspect

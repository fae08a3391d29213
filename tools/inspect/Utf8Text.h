// Texts that come from plugins (names, type texts, messages, paths) may hold
// any bytes. These helpers make them safe to print without losing a byte of
// information about them.
#pragma once

#include <string>
#include <string_view>

namespace Inspect {

// A JSON string literal, quotes included. Quotes, backslashes, control
// characters, U+2028 and U+2029 are escaped; each ill-formed UTF-8 sequence
// (the longest prefix of a sequence that could have been valid) becomes one
// U+FFFD, as Unicode recommends, so the document is always valid UTF-8.
std::string JsonQuoted(std::string_view text);

// The text for a terminal: valid UTF-8 passes, control characters (C0, DEL
// and C1) are shown as \n, \t, \r, \xNN or \u0080..\u009f, and every byte of
// an ill-formed sequence as \xNN. A name cannot move the cursor or hide part
// of the report.
std::string Printable(std::string_view text);

}  // namespace Inspect

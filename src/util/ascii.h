// ASCII-only text helpers for protocol text (header names, URL schemes, key lines): bytes
// outside ASCII pass through unchanged, whatever the locale. Pure functions; safe from any
// thread.
#pragma once

#include <string>
#include <string_view>

namespace bf {

// s with A-Z turned into a-z.
std::string asciiLower(std::string_view s);

// s without leading and trailing ASCII white space (space, \t, \n, \v, \f, \r): Go's
// strings.TrimSpace for ASCII text.
std::string_view trimAsciiSpace(std::string_view s);

// s without leading and trailing spaces and tabs: HTTP's optional white space around a header
// value.
std::string_view trimBlanks(std::string_view s);

// The value of a hex digit (0-9, a-f, A-F), or -1 for any other character.
int asciiHexValue(char32_t c);

}  // namespace bf

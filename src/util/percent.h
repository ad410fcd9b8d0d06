// The percent codec for text that travels in line-oriented formats (list files, request lines).
// Only "%" and the line feed are encoded ("%25", "%0A"). Both routines work on characters: the
// input is read as UTF-8, every byte that is not part of a valid sequence becoming U+FFFD, and
// the output is UTF-8. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace bf {

// Writes "%" and line feed as "%25" and "%0A" (upper-case digits); every other character as is.
std::string PercentEncode(std::string_view text);

// Replaces every "%" followed by two hexadecimal digits (either case) by the character with that
// code (0 to 255, written in UTF-8: "%E9" gives U+00E9). A "%" that starts no valid escape is
// kept and decoding goes on with the character after it.
std::string PercentDecode(std::string_view text);

}  // namespace bf

// The request-line syntax of the request server: percent-decoding, words separated by blanks,
// single-quoted words and counted values ("-p 7! /fs/a b") for option values that hold blanks.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace bf {

struct ParsedRequestLine {
  std::vector<std::string> words;
  // The line could not be split: a counted value with a negative length or one that runs past
  // the end of the line, or a word that is a single quote alone. `words` then holds the words
  // taken before the fault (the identifier, when there was one).
  bool malformed = false;
};

// Splits one request line (already trimmed, without its line feed) into words.
ParsedRequestLine parseInputString(std::string_view line);

// Removes white space (ASCII and Unicode spaces) at both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace bf

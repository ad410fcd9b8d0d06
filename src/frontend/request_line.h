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
  // A line whose identifier holds a control byte (a decoded line break could forge the answer of
  // another request) is malformed too, and `words` is then empty: it is answered without an
  // identifier.
  bool malformed = false;
};

// Splits one request line (already trimmed, without its line feed) into words.
ParsedRequestLine parseInputString(std::string_view line);

// True when the identifier can be written into an answer line as it is: it holds no control byte
// (below 0x20, or 0x7f).
bool answerableIdentifier(std::string_view id);

// Removes white space (ASCII and Unicode spaces) at both ends.
std::string_view trimSpace(std::string_view s);

}  // namespace bf

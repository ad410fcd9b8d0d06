// Small values the store tests build and read back: object bodies, helper command-line
// arguments and lines as the stand-ins record them, the ETag a stand-in stamped on a cached
// file, attributes and attribute buffers of cache entries, the entries of a directory, the lines
// of texts and files.
// Plain functions without state; safe from any thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bf::itest {

// n pseudo-random bytes (xorshift), different for different seeds and the same on every run, so
// that a misplaced part or range shows.
std::string patternBytes(size_t n, uint32_t seed);

// True when what occurs in text.
bool contains(const std::string& text, const std::string& what);

// One argument as the stand-in helpers record it: double-quoted, '"' and '\' escaped.
std::string recorded(const std::string& arg);

// The ETag the stand-in helper stamped on the entry at path (the link itself, not its target),
// or "" when none is.
std::string stampedEtag(const std::string& path);

// One nodeforge command line as the stand-ins record it (with no standard input).
std::string nodeforgeLine(const std::vector<std::string>& args);

// An extended attribute of the entry itself (never following a link), or none.
std::optional<std::string> lxattr(const std::string& path, const std::string& name);

// The attribute buffer the stand-in helper reads for the entry at path (nodeforge -X -A), without
// the line feed after it; a helper failure is a test failure.
std::string attrBuffer(const std::string& path);

// The names in a directory (not "." and ".."), sorted.
std::vector<std::string> entriesOf(const std::string& dir);

// lstat() of path; a failure is a test failure (and a zeroed result).
struct stat lstatOf(const std::string& path);

// The lines of a text; a last line without its line feed is marked "<no line feed>".
std::vector<std::string> splitLines(const std::string& text);

// The lines of a file (none when it cannot be read).
std::vector<std::string> fileLines(const std::string& path);

// The failed-list file an object-list download's output names, or "" when it names none.
std::string failedListOf(const std::string& out);

}  // namespace bf::itest

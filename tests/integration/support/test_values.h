// Small values the store tests build and read back: object bodies, helper command-line
// arguments as the stand-ins record them, and the ETag a stand-in stamped on a cached file.
// Plain functions without state; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace bf::itest {

// n pseudo-random bytes (xorshift), different for different seeds and the same on every run.
std::string pattern(size_t n, uint32_t seed);

// True when what occurs in text.
bool contains(const std::string& text, const std::string& what);

// One argument as the stand-in helpers record it: double-quoted, '"' and '\' escaped.
std::string recorded(const std::string& arg);

// The ETag the stand-in helper stamped on the entry at path (the link itself, not its target),
// or "" when none is.
std::string stampedEtag(const std::string& path);

}  // namespace bf::itest

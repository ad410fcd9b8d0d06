// UTF-8 as Go reads and writes it: one character decoded at a time, an invalid byte taken as
// one byte of its own, and characters appended in their shortest form. Used by the Go-style
// formatting (%q) and the percent coding of list names. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace bf {

// Decodes the character that starts at s[i] (i < s.size()): its code and length, or -1 and 1
// when the byte does not begin a valid, shortest-form sequence of a scalar value.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i);

// Appends the character r in UTF-8.
void appendUtf8(std::string& out, char32_t r);

}  // namespace bf

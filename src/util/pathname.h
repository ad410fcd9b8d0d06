// Lexical path handling with Go's filepath rules: no file-system access, so symbolic links are
// not resolved. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace bf {

// The shortest lexically equivalent path: repeated slashes become one, "." elements go, ".."
// removes the element before it (at the root it is dropped, in a relative path it stays when
// nothing precedes it), a trailing slash goes. An empty result is ".".
std::string cleanPath(std::string_view path);

// The last element of the path after trailing slashes are removed; "." for an empty path and
// "/" for a path of slashes only.
std::string baseName(std::string_view path);

// The name that an *at call relative to dirFd takes for path: the path itself with AT_FDCWD,
// else its last element (dirFd then being the directory that holds the entry).
std::string nameInDir(int dirFd, std::string_view path);

}  // namespace bf

// Opening a path below a directory (a fileset root held open) without following a symbolic link
// at any level and without leaving that directory, in the call that opens or creates, so that a
// directory swapped for a link between a check and the open cannot redirect it.
//
// openat2 with RESOLVE_BENEATH|RESOLVE_NO_SYMLINKS does it in one system call. Where the kernel
// has no openat2 (ENOSYS), the path is walked element by element: each directory is opened with
// O_NOFOLLOW|O_DIRECTORY from the descriptor of the one before, and the last element with
// O_NOFOLLOW, so no element is ever looked up by a name that could pass through a link.
//
// The relative path must be in canonical form: elements separated by single slashes, no empty,
// "." or ".." element, no leading or trailing slash. Anything else is refused with EINVAL; the
// empty path names the directory itself.
//
// Plain functions over descriptors; safe from any thread. Every descriptor returned has
// O_CLOEXEC and belongs to the caller.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "src/util/pathname.h"  // nameInDir, for the *at calls on what was opened here

namespace bf {

// Whether rel is in the canonical form described above (the empty path included).
bool isCanonicalRelPath(std::string_view rel);

// Opens rel below the directory dirFd with flags (O_CLOEXEC and O_NOFOLLOW are added) and mode
// (used with O_CREAT). Returns the descriptor, or -1 with errno: ELOOP or ENOTDIR when an
// element is a link, EXDEV when the path would leave dirFd, EINVAL for a path not in canonical
// form, and what open gives otherwise.
int openBeneath(int dirFd, std::string_view rel, int flags, mode_t mode = 0);

// The element-by-element walk alone, as used where openat2 is missing. Same contract.
int openBeneathByWalk(int dirFd, std::string_view rel, int flags, mode_t mode = 0);

}  // namespace bf

// The inode check: makes sure that the file about to be written or uploaded is still the one the
// file system meant, by comparing inode numbers. Safe from any thread.
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>

#include "src/errors/error.h"

namespace bf {

// Compares the inode of `path` itself (a final symbolic link is not followed) with `inode`. With
// a directory descriptor other than AT_FDCWD the entry is looked up as the path's last element in
// dirFd (the directory that holds it, opened by the caller without links), so that a directory of
// the path swapped for a link does not lead the check elsewhere.
// Returns null when they are equal, else a BrevError with exit status 236 (never critical):
//  - "Could not get stat information from the open file": empty path (no underlying error) or
//    the status could not be read (wrapping the lstat error);
//  - "Inode <given> does not match with open file inode <found>": a different inode.
Err InodeMatch(const std::string& path, uint64_t inode, int dirFd = AT_FDCWD);

}  // namespace bf

// The rules the S3 and Azure forms of the bulk download's one request per object share: which
// entries the first answer of the data's GET can look up, and whether the entry the lookup left
// is one the data go into.
//
// Pure functions and one status read; safe from any thread.
#pragma once

#include "src/request/config.h"

namespace bf {

// Whether the lookup of the worker's entry can come from the first answer of its download: a
// whole download (no offset, length or -m), outside segmented mode and without -D (whose lookup
// lists the directory first), -O or -rename (the inode check and the temporary file, which takes
// the cached file's permission bits, come before the entry exists).
bool canLookUpFromDownload(const config& c);

// Whether the entry the lookup left at c.filePath (its last element in dirFd) is a regular file:
// not a link, not a directory.
bool isRegularEntry(const config& c, int dirFd);

}  // namespace bf

// Steps that the S3 and Azure downloads share: the temporary name of a -rename download, the
// check that a byte range's end is a file offset, the -m newer-object decision, and the
// truncation of a cached file without following a link at its path.
//
// Pure functions and single system calls; safe from any thread (the temporary-name counter is
// atomic).
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>

#include "src/errors/error.h"
#include "src/request/config.h"
#include "src/util/timefmt.h"

namespace bf {

// The temporary name a -rename download writes to: "<dir>/.<name>.<now in RFC 3339 UTC>", then
// ".<pid>.<counter>", so that two downloads of one path in the same second (in this process or
// another) never share a file. The caller creates it exclusively.
std::string downloadTempName(const std::string& filePath, SysTime now);

// Whether the range's last byte (offset + length - 1) is a signed 64-bit number.
bool rangeEndFits(int64_t dataOffset, int64_t dataLength);

// Cuts the file at path to size bytes without following a link there. Returns the PathError.
// With a directory descriptor the file is opened by its last element in that directory.
Err truncateNoFollow(const std::string& path, int64_t size, int dirFd = AT_FDCWD);

// Whether the request names a byte range (an offset or a length) rather than the whole object.
inline bool isPartialDownload(const config& c) { return c.dataOffset > 0 || c.dataLength > 0; }

// The -m decision of a ranged download, once the object's Last-Modified is known: an object that
// changed since the cached file's time (stamp times compared as text) makes the request a whole
// download, since the cached bytes outside the range are stale too. `who` starts the debug line
// ("download", "azDownload").
void wholeIfObjectIsNewer(config& c, SysTime objectLastModified, const char* who);

}  // namespace bf

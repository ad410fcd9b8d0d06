// Steps that the S3 and Azure downloads share: the temporary name and the temporary file of a
// -rename download, the check that a byte range's end is a file offset, the -m newer-object
// decision, and the truncation of a cached file without following a link at its path.
//
// Pure functions and system calls on the files named; safe from any thread (the temporary-name
// counter is atomic).
#pragma once

#include <fcntl.h>

#include <cstdint>
#include <string>

#include "src/errors/error.h"
#include "src/request/config.h"
#include "src/util/timefmt.h"
#include "src/util/unique_fd.h"

namespace bf {

// The temporary name a -rename download writes to: "<dir>/.<name>.<now in RFC 3339 UTC>", then
// ".<node>.<pid>.<counter>", so that two downloads of one path in the same second (in this
// process, another, or on another node of the cluster) never share a file. The caller creates it
// exclusively.
std::string downloadTempName(const std::string& filePath, SysTime now);

// This node's part of a temporary name: the host name up to its first ".", with every byte other
// than A-Z a-z 0-9 "-" "_" made "_" ("node" when there is none). A node removes only the dead
// temporary files of its own: a lock tells a dead process from a live one only on the node that
// holds it.
const std::string& nodeTag();

// Creates the temporary file of a -rename download exclusively at tempPath (never through a
// link) and hands back its read-write descriptor. The file takes the nine permission bits of the
// regular file at filePath that it is going to replace (0600 when there is none), so that the
// rename keeps the cached file's mode. With startFromCached (a ranged download) it also starts
// as a copy of that file's bytes, holes kept, so that the range written into it leaves the rest
// of the cached data as it was; the cached file is then opened without following a link, and a
// link or another kind of file there is refused (ELOOP, EINVAL) as the range's write into it
// would be. No file at filePath gives an empty temporary file. The file is locked (flock) for as
// long as the descriptor is open: the mark of a live download (download_temp.h). Returns a
// PathError; on failure nothing is left at tempPath. Both paths are taken relative to dirFd as
// nameInDir gives them (the directory that holds both, or AT_FDCWD for the paths themselves).
Err createRenameTemp(int dirFd, const std::string& filePath, const std::string& tempPath,
                     bool startFromCached, UniqueFd* out);

// Whether the range's last byte (offset + length - 1) is a signed 64-bit number.
bool rangeEndFits(int64_t dataOffset, int64_t dataLength);

// Cuts the file at path to size bytes without following a link there. Returns the PathError.
// With a directory descriptor the file is opened by its last element in that directory.
Err truncateNoFollow(const std::string& path, int64_t size, int dirFd = AT_FDCWD);

// The bytes a download asks for: from offset, length bytes (0: to the object's end). The
// request's -offset and -length give it; the -m decision and the block rounding give the range
// that actually goes on the wire, as values of their own, the request record staying as parsed.
struct ByteRange {
  int64_t offset = 0;
  int64_t length = 0;
  // Whether it names a part of the object (an offset or a length) rather than the whole.
  bool partial() const { return offset > 0 || length > 0; }
};

// The range the request asks for (-offset, -length).
inline ByteRange requestedRange(const config& c) { return {c.dataOffset, c.dataLength}; }

// Whether the request names a byte range (an offset or a length) rather than the whole object.
inline bool isPartialDownload(const config& c) { return requestedRange(c).partial(); }

// Whether a ranged download (range) with -setetag goes into a cached file of another version
// than the object's: a file longer (-file-size) than the object holds bytes beyond the object's
// end, so it is no copy of this version, and a stamp would name bytes outside the range as its
// own. Such a download is not stamped; it fails (objectSize -1: unknown, never).
inline bool rangeIntoAnotherVersion(const config& c, const ByteRange& range, int64_t objectSize) {
  return range.partial() && c.setetag && objectSize >= 0 && objectSize < c.fileSize;
}

// The -m decision of a ranged download, once the object's Last-Modified is known: an object that
// changed since the cached file's time (stamp times compared as text) makes the request a whole
// download, since the cached bytes outside the range are stale too. Returns the range to fetch:
// the whole object, or `asked`. `who` starts the debug line ("download", "azDownload").
ByteRange wholeIfObjectIsNewer(const config& c, const ByteRange& asked, SysTime objectLastModified,
                               const char* who);

}  // namespace bf

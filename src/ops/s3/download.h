// The S3 download of one object, or one byte range of it, into a cached file: the managed
// downloader fetches the bytes (whole objects in parallel parts), the block-aligned writer puts
// them into the file, a range beyond the end of a shrunken object truncates the cached file, and
// the file is finished by stamping its ETag and time, optionally applying the object's metadata
// and optionally renaming a temporary file into place. With -rename the temporary file takes the
// cached file's permission bits and, for a ranged download, starts as a copy of its bytes.
//
// Changes c.dataOffset and c.dataLength for the rest of the request (the newer-object check can
// turn a ranged request into a whole one, and a short length is rounded up to a block). In server
// mode the written file is left open in c.cfile for the runner to flush.
//
// Runs on the request's thread; the transfer itself runs on the downloader's workers. Several
// downloads of different files may run at once (the bulk download does so).
#pragma once

#include "src/connections/request_connection.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err download(config& c, RequestConnection& conn);

// download, with the cached file (and a temporary file of -rename) opened, cut, renamed and
// removed by its last element in the directory dirFd, which the caller resolved without links
// and keeps open: the bulk download's form.
Err downloadInDir(config& c, RequestConnection& conn, int dirFd);

}  // namespace bf

// The S3 download of one object, or one byte range of it, into a cached file: the managed
// downloader fetches the bytes (whole objects in parallel parts), the block-aligned writer puts
// them into the file, a range beyond the end of a shrunken object truncates the cached file, and
// the file is finished by stamping its ETag and time, optionally applying the object's metadata
// and optionally renaming a temporary file into place. With -rename the temporary file takes the
// cached file's permission bits and, for a ranged download, starts as a copy of its bytes.
//
// The range that goes on the wire is worked out here from the request's -offset and -length: the
// newer-object check can make a ranged request a whole one, and a short length is rounded up to
// a block; the request record is only read. In server mode the written file is left open in the
// caller's file slot (c.cfile) for the runner to flush.
//
// Runs on the request's thread; the transfer itself runs on the downloader's workers. Several
// downloads of different files may run at once (the bulk download does so).
#pragma once

#include <functional>

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/platform/object_version.h"
#include "src/platform/s3/s3_types.h"
#include "src/request/config.h"

namespace bf {

Err download(const config& c, S3Connection& conn);

// download, with the cached file (and a temporary file of -rename) opened, cut, renamed and
// removed by its last element in the directory dirFd, which the caller resolved without links
// and keeps open: the bulk download's form.
Err downloadInDir(const config& c, S3Connection& conn, int dirFd);

// A download whose first answer also answers a lookup (the bulk download's one request per
// object): decide sees the first answer's headers and the version they name before any byte is
// written, makes the entry from them, and says whether the body is wanted. When it is not, the
// answer is cut short (the rest of a small first part is read and dropped, so that the
// connection stays usable; a larger one is abandoned), and nothing is written or stamped. When
// it is, the bytes written and the stamp are of that version only: an answer of another version
// after it fails the download instead of starting it again.
struct FirstAnswerStep {
  std::function<Err(const ObjectInfo& answer, const ObjectVersion& version, bool* wanted)> decide;
  // When decide sets it (with *wanted false), a small body is kept here instead of dropped; it
  // is complete when the download returns none and bodyKept is true.
  bool keepBody = false;
  // The object is expected to be empty (a directory marker): the first request asks for the
  // whole object rather than its first block, which an empty object refuses.
  bool emptyExpected = false;
  // Outcomes:
  bool decided = false;   // decide ran
  bool fetched = false;   // the body was written and stamped
  Err answerError;        // the first request's own failure, when it failed before decide ran
  bool bodyKept = false;  // the whole body is in body (keepBody)
  std::string body;
};

// downloadInDir with a FirstAnswerStep. The download is a whole one (no -offset, -length, -m).
Err downloadInDirAnswering(const config& c, S3Connection& conn, int dirFd, FirstAnswerStep* first);

}  // namespace bf

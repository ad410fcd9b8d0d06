// What pins a server-side copy to the version of its source that the caller looked at, and what
// later answers say about that version.
//
// A version is named by its ETag and its Last-Modified together. An object written over with
// other bytes and then written back with the first ones has its first ETag again (the MD5 of the
// same bytes), but not its first Last-Modified; so a copy whose parts came from two versions can
// be told from a whole one only by the time as well.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "src/platform/http/http_request.h"
#include "src/platform/s3/s3_types.h"

namespace bf {

// Whether `now`, an answer about the source given after the copy, describes the version `pinned`
// (the answer the copy was planned from): the same ETag (quotes and hex case aside) and the same
// Last-Modified to the second (HEAD answers carry whole seconds, listings milliseconds). When the
// pinned answer had no Last-Modified, the ETag alone decides; when only it had one, the version
// cannot be shown to be the same, and is taken for another.
bool sameSourceVersion(const ObjectInfo& pinned, const ObjectInfo& now);

// What differs between the two, for messages: "ETag <now>, was <pinned>" and/or
// "Last-Modified <now>, was <pinned>" (the answers' own texts).
std::string sourceVersionChange(const ObjectInfo& pinned, const ObjectInfo& now);

// What the ETag of a copy made in one part tells about the bytes it copied.
enum class OnePartCopy {
  kSameBytes,   // the part's bytes are those of the pinned version
  kOtherBytes,  // the part holds other bytes: another version was copied
  kUnknown,     // one of the two ETags is no MD5 of the bytes (SSE-KMS, SSE-C, a multipart ETag)
};

// The verdict on a copy of the whole source in one part: partETag as the part copy's answer gave
// it, partHeaders the headers of that answer, `pinned` the source's HEAD answer (headers
// included). The two ETags are compared only when each is the MD5 of its bytes
// (etagIsMd5OfBytes): on an encrypting store neither is, whatever its form.
OnePartCopy onePartCopyVerdict(const ObjectInfo& pinned, std::string_view partETag,
                               const HeaderList& partHeaders);

}  // namespace bf

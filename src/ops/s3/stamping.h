// S3 stamping of cached files: the object's ETag and stamp time recorded on the cached file
// through the entry-creation helper (src/ops/common/stamp_time.h), from the answer that
// delivered the data or from a HEAD.
//
// No state between calls; safe from many requests at once (each stamp runs its own helper).
#pragma once

#include <string>

#include "src/connections/request_connection.h"
#include "src/errors/error.h"
#include "src/ops/common/stamp_time.h"
#include "src/platform/s3/s3_types.h"
#include "src/request/config.h"
#include "src/util/timefmt.h"

namespace bf {

// S3: when -setetag is set, stamps `path` (c.filePath when empty) with the ETag and Last-Modified
// of `answer`, the store's answer that delivered the file's data, so that the stamp names the
// version whose bytes were written.
Err setETagAndFileTimeFrom(const config& c, const ObjectInfo& answer, const std::string& path = {});

// S3: when -setetag is set, heads the object and stamps its ETag and time on the cached file
// (`path`, c.filePath when empty). For callers that hold no answer of their own. With
// expectedEtag (the version the file's bytes came from, as the caller's own request answered
// it), an answer that names another ETag stamps nothing and fails: the object was replaced since.
Err setETagAndFileTime(const config& c, RequestConnection& conn, const std::string& path = {},
                       const std::string& expectedEtag = {});

}  // namespace bf

// Azure stamping of cached files: the blob's ETag and stamp time are recorded on the cached file
// through the entry-creation helper; a cached file longer than the blob (-file-size) is cut to
// the blob's length first.
//
// No state between calls; safe from many requests at once (each stamp runs its own helper).
#pragma once

#include <string>

#include "src/connections/request_connection.h"
#include "src/errors/error.h"
#include "src/platform/azure/blob_types.h"
#include "src/request/config.h"

namespace bf {

// When -setetag is set: cuts `path` (c.filePath when empty) to the blob's length when that is
// below -file-size, then stamps it with the ETag and Last-Modified of `version`, the answer that
// delivered the file's data, so that the stamp names the version whose bytes were written.
// A negative contentLength (unknown) never cuts.
Err azSetETagAndFileTimeFrom(const config& c, const azure::BlobProperties& version,
                             const std::string& path = {});

// When -setetag is set: Get Blob Properties, then azSetETagAndFileTimeFrom for `path`
// (c.filePath when empty). For callers without a preceding download (rename). With
// expectedEtag (the version the file's bytes came from), properties that name another ETag stamp
// nothing and fail: the blob was replaced since.
Err azSetETagAndFileTime(const config& c, RequestConnection& conn, const std::string& path = {},
                         const std::string& expectedEtag = {});

}  // namespace bf

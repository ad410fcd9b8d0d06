// Azure stamping of cached files: the blob's ETag and stamp time are recorded on the cached file
// through the entry-creation helper; a cached file longer than the blob is shortened first.
#pragma once

#include "src/errors/error.h"
#include "src/request/config.h"
#include "src/connections/request_connection.h"

namespace bf {

// When -setetag is set: Get Blob Properties, truncation below -file-size, stamp.
Err azSetETagAndFileTime(const config& c, RequestConnection& conn);

}  // namespace bf

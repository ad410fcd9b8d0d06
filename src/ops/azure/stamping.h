// Azure stamping of cached files: the blob's version (ETag and stamp time) recorded on a cache
// entry through the one stamp step (src/ops/common/stamp_step.h).
//
// No state between calls; safe from many requests at once (each stamp runs its own helper).
#pragma once

#include <string>
#include <string_view>

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/ops/common/stamp_step.h"
#include "src/platform/azure/blob_types.h"
#include "src/platform/object_version.h"
#include "src/request/config.h"

namespace bf {

// The store-neutral version that a blob's properties describe; a negative contentLength is an
// unknown size.
ObjectVersion versionOf(const azure::BlobProperties& props);

// When stampWanted (-setetag, or a link entry just made): stamps t with the ETag and Last-Modified
// of `version`, the answer that delivered the file's data or that shows the blob the request wrote;
// expectedEtag as stampEntry takes it. turnHeld: the caller holds the path's turn.
Err azSetETagAndFileTimeFrom(const config& c, const StampTarget& t,
                             const azure::BlobProperties& version,
                             std::string_view expectedEtag = {}, bool turnHeld = false);

// When stampWanted (-setetag, or a link entry just made): Get Blob Properties, then
// azSetETagAndFileTimeFrom. For callers without a preceding download (rename, upload). With
// expectedEtag (the version the request wrote or copied), properties that name another ETag stamp
// nothing and fail: the blob was replaced since.
Err azSetETagAndFileTime(const config& c, AzureConnection& conn, const StampTarget& t,
                         std::string_view expectedEtag = {});

}  // namespace bf

// S3 stamping of cached files: the object's version (ETag and stamp time) recorded on a cache
// entry through the one stamp step (src/ops/common/stamp_step.h), from the answer that delivered
// the data or from a HeadObject.
//
// No state between calls; safe from many requests at once (each stamp runs its own helper).
#pragma once

#include <string>
#include <string_view>

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/ops/common/stamp_step.h"
#include "src/platform/object_version.h"
#include "src/platform/s3/s3_types.h"
#include "src/request/config.h"

namespace bf {

// The store-neutral version an S3 answer describes.
ObjectVersion versionOf(const ObjectInfo& answer);

// When stampWanted (-setetag, or a link entry just made), stamps t with the version of `answer`,
// the store's answer that delivered the file's data or that shows the object the request wrote;
// expectedEtag as stampEntry takes it. turnHeld: the caller holds the path's turn.
Err setETagAndFileTimeFrom(const config& c, const StampTarget& t, const ObjectInfo& answer,
                           std::string_view expectedEtag = {}, bool turnHeld = false);

// When stampWanted (-setetag, or a link entry just made), heads the object and stamps its version
// on t. For callers that hold no answer of their own; with expectedEtag (the version the request
// wrote or copied), an answer that names another ETag stamps nothing and fails: the object was
// replaced since.
Err setETagAndFileTime(const config& c, S3Connection& conn, const StampTarget& t,
                       std::string_view expectedEtag = {});

}  // namespace bf

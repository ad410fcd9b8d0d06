// The S3 "replace" operation: the object c.objectName is copied to c.targetObjectName with the
// cached file's fresh metadata (a large attribute buffer goes to the target's metadata object),
// then the objects directly under the first path element of the source name are deleted. With
// -file-size 0 a missing source object is no reason to stop before the deletions.
//
// The copy's own target is never deleted, even when it lies under that first path element:
// deleting it would throw away what the operation just wrote while reporting success.
//
// Sets c.operation to upload-attrs for the rest of the request (the attribute collection and the
// copy treat it as such) and c.objectName to the target when a metadata object is written. No
// state between calls; safe from many requests at once.
#pragma once

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err replace(const config& c, S3Connection& conn);

}  // namespace bf

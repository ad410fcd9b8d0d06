// The S3 "delete" operation: removes the object of a cached file that the file system has
// deleted, then its metadata object. A path that still exists (the file was recreated in the
// meantime) keeps its object: nothing is deleted and the request succeeds. Segmented mode is
// refused.
//
// No state between calls; safe from many requests at once.
#pragma once

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err deleteObj(const config& c, S3Connection& conn);

}  // namespace bf

// Bucket operations on S3: create (after a lookup), look up and delete the bucket of -b.
#pragma once

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err bcreate(const config& c, S3Connection& conn);
Err blookup(const config& c, S3Connection& conn);
Err bdelete(const config& c, S3Connection& conn);

}  // namespace bf

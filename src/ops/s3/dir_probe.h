// Whether an object name stands for a directory: anything (an object or a common prefix) on the
// first page of a listing under the directory prefix. Used by the S3 lookup and metadata
// application when the name itself is no object. No state; safe from many requests at once.
#pragma once

#include <string>

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

// Lists one page under dirPrefix with the delimiter "/"; *exists tells whether anything lies
// there. A refused listing is the store error "Unable to list objects in bucket %v".
Err directoryExists(const config& c, S3Connection& conn, const std::string& dirPrefix,
                    bool* exists);

}  // namespace bf

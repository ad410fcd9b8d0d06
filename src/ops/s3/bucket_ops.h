// Bucket operations on S3: create (after a lookup), look up and delete the bucket of -b.
#pragma once

#include "src/connections/request_connection.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err bcreate(config& c, RequestConnection& conn);
Err blookup(config& c, RequestConnection& conn);
Err bdelete(config& c, RequestConnection& conn);

}  // namespace bf

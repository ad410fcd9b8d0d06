// The S3 listing operations "list" (ListObjects) and "listv2" (ListObjectsV2): the bucket's
// objects and directories, page by page, into the list file at -p (see list_file.h for its
// form). The bulk download calls listv2 with keyNameOnly set for a list of bare names.
//
// No state between calls; safe from many requests at once, as long as each writes its own file.
#pragma once

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err list(const config& c, S3Connection& conn);
Err listv2(const config& c, S3Connection& conn);

}  // namespace bf

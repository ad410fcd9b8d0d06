// The S3 "showinfo" operation: the report of src/ops/common/show_info_report.h with the object's
// size, time and metadata from a HEAD (of the first block in segmented mode).
//
// No state between calls; safe from many requests at once.
#pragma once

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err showInfo(const config& c, S3Connection& conn);

}  // namespace bf

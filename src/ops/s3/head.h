// The "head" operation: the properties of one object, either turned into a cache entry without
// data by the entry-creation helper (-nodeforge) or written as a readable properties text into
// the file named by -p.
//
// No state between calls; safe from many requests at once.
#pragma once

#include <string>

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/platform/s3/s3_types.h"
#include "src/request/config.h"

namespace bf {

// Runs "head" for the request. Returns none or one TransferError.
Err head(const config& c, S3Connection& conn);

// The properties text of a HeadObject answer: "{\n", one "  Name: value" line per field that the
// answer carries (fixed order, separated by ",\n"), "\n}" with no final newline. Texts are quoted
// the way goQuote does, numbers and booleans bare, times as "2006-01-02 15:04:05 +0000 UTC", the
// user metadata as a nested block, and the KMS key id only as <sensitive>.
std::string headPropertiesText(const ObjectInfo& info);

// A time as the properties text writes it: UTC, "YYYY-MM-DD hh:mm:ss[.fraction] +0000 UTC", the
// fraction (trailing zeros removed) only when it is not zero.
std::string propertiesTimeText(SysTime t);

}  // namespace bf

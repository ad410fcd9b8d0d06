// The "lookupts" operation: decides whether an object name stands for a file (an object of that
// name) or a directory (a name under which objects lie) and creates the matching cache entry
// without data through the entry-creation helper.
//
// No state between calls; safe from many requests and bulk-download workers at once.
#pragma once

#include <cstdint>
#include <string>

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/platform/s3/s3_types.h"
#include "src/request/config.h"
#include "src/util/timefmt.h"

namespace bf {

// Looks the request's object up and creates its entry. alreadyCached is the caller's
// already-cached flag, or null (only the bulk download passes one): it is cleared and then set
// from the helper's "-C" output for a file, and set after a directory entry is created. Returns
// none or one TransferError; a name that is neither file nor directory is a non-critical error
// with the not-found exit status.
Err lookupts(const config& c, S3Connection& conn, bool* alreadyCached);

// The dispatched form: lookupts without an already-cached flag.
// lookupts (outside segmented mode, without -D) from an answer that the caller already has for
// the object: a GET's headers (answer, with contentLength the object's whole size) or its
// failure (answerErr), taken as the HeadObject answer would be.
Err lookuptsFromAnswer(const config& c, S3Connection& conn, const Err& answerErr,
                       const ObjectInfo& answer, bool* alreadyCached);

Err lookuptsRequest(const config& c, S3Connection& conn);

}  // namespace bf

// The request fields that the attribute collectors read (src/fsside/attr_collectors.h), taken
// from the request's record; used by every operation that reads a file's metadata (upload,
// upload-attrs, rename, replace, show info) on both stores.
//
// No state; safe from many requests at once.
#pragma once

#include "src/fsside/attr_collectors.h"
#include "src/request/config.h"

namespace bf {

// The request fields the attribute collectors read, taken from the request's record. The
// result refers to c's log settings and must not outlive c.
CollectParams collectParamsOf(const config& c);

}  // namespace bf

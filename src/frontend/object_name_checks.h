// Refusals of object names that no request may act on, checked once the options are parsed and
// before any request reaches a store:
//  - a data operation on a name under ".zel/", where the metadata objects live: the user's own
//    objects there would be taken for metadata objects (and deleted or overwritten with them);
//  - a data operation on a name longer than the stores allow (1024 bytes);
//  - a copy without a target: with an empty key the copy would go to the bucket itself;
//  - a rename, replace or copy onto its own name: the copy would be the only object, and the
//    rename's delete of "the old object" would delete it.
//
// Pure function of the parsed record; safe from any thread.
#pragma once

#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

// Returns none, or an invalid-request error (status 156) naming the refused name. Expects the
// bucket prefix already in front of both names, as the option parser leaves them.
Err checkObjectNames(const config& c);

}  // namespace bf

// The Azure "delete" operation: removes the blob of a cached file that the file system has
// deleted, then its metadata blob. A path that still exists keeps its blob: nothing is deleted
// and the request succeeds. In segmented mode the blob named by -o itself is deleted.
//
// No state between calls; safe from many requests at once.
#pragma once

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err azDeleteObj(const config& c, AzureConnection& conn);

}  // namespace bf

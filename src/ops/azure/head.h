// The Azure form of "head": the properties of one blob. With -nodeforge they become a cache
// entry without data (size, link marker "zel_symlink", ETag, stamp time), as the S3 head makes
// it; without, the request only checks that the blob exists and writes nothing.
//
// No state between calls; safe from many requests at once.
#pragma once

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err azHead(const config& c, AzureConnection& conn);

}  // namespace bf

// The Azure form of "listv2": the container's blobs and blob prefixes, segment by segment, into
// the list file at -p, in the same form as the S3 listings (see src/ops/s3/list_file.h). The bulk
// download calls it with keyNameOnly set for a list of bare names.
//
// Unlike the S3 listings, the list file is opened (and its header written) before the first
// request, so a refused listing leaves a header-only file behind. Segmented mode does not apply.
//
// No state between calls; safe from many requests at once, as long as each writes its own file.
#pragma once

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err azListv2(const config& c, AzureConnection& conn);

}  // namespace bf

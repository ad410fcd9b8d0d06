// The Azure form of "showinfo": the show-info report of a cached file and its blob (see
// src/ops/s3/show_info.h). The blob's metadata names come back in Azure's written form
// ("zel_mode") and are shown and compared in S3's canonical form ("Zel-Mode"); each is listed
// once before the comparison. The mode is not looked at: the blob is always -o itself.
//
// No state between calls; safe from many requests at once.
#pragma once

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err azShowInfo(const config& c, AzureConnection& conn);

}  // namespace bf

// The ETag that S3 gives an object made by a multipart upload, derived from its parts' ETags, for
// stores whose CompleteMultipartUpload answer leaves the ETag out. Pure function; safe from any
// thread.
#pragma once

#include <string>
#include <vector>

#include "src/platform/s3/s3_types.h"

namespace bf {

// "\"<MD5 of the parts' binary MD5s, in the order given>-<number of parts>\"". Empty when there
// is no part or a part's ETag (quotes aside) is not 32 hexadecimal digits: then the parts were
// not plain MD5s and the object's ETag cannot be derived.
std::string multipartEtag(const std::vector<CompletedPart>& parts);

}  // namespace bf

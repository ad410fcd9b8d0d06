// The S3 metadata object: an attribute buffer too large for the object's user metadata travels
// as an object of its own, ".zel/" followed by the request's object name, in the same bucket,
// sent in one piece with no user metadata. Uploads, upload-attrs and replace write it after the
// object itself.
//
// No state between calls; safe from many requests at once.
#pragma once

#include <string>

#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

// Writes attrBuffer as the metadata object of objectName in c.bucketName. Returns none or a
// critical nonBrevError "Unable to upload metadata object <key>" wrapping the store's error.
Err uploadMetadataObject(const config& c, const S3Session& s3, const std::string& objectName,
                         const std::string& attrBuffer);

}  // namespace bf

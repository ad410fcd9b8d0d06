// XML bodies of S3: error documents, listings, multipart and copy results (read with pugixml),
// and the two request bodies the client sends. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "src/platform/s3/s3_types.h"

namespace bf {

struct XmlErrorDoc {
  std::string code, message, requestId, resource;
  std::string region;  // the bucket's region, which some refusals name (<Region>)
};

// True when body is an <Error> document; fills *out.
bool parseErrorXml(std::string_view body, XmlErrorDoc* out);
// ListBucketResult of both listing versions. False when the body is no listing.
bool parseListObjects(std::string_view body, ListObjectsOutput* out);
bool parseInitiateMultipartUpload(std::string_view body, std::string* uploadId);
bool parseCompleteMultipartUpload(std::string_view body, CompleteMultipartUploadOutput* out);
// ListMultipartUploadsResult and ListPartsResult. False when the body is neither.
bool parseListMultipartUploads(std::string_view body, ListMultipartUploadsOutput* out);
bool parseListParts(std::string_view body, ListPartsOutput* out);
// CopyObjectResult or CopyPartResult.
bool parseCopyResult(std::string_view body, CopyObjectOutput* out);

std::string completeMultipartUploadXml(const std::vector<CompletedPart>& parts);
std::string createBucketConfigurationXml(std::string_view locationConstraint);

}  // namespace bf

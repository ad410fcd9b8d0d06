// Inputs and outputs of the S3 operations. Plain values; copy freely. The types that the Azure
// client shares (metadata map, body source, listed object) are in src/platform/object_types.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "src/errors/error.h"
#include "src/platform/http/http_request.h"
#include "src/platform/object_types.h"
#include "src/util/timefmt.h"

namespace bf {

class VersionPin;

struct HeadBucketInput {
  std::string bucket;
};

struct CreateBucketInput {
  std::string bucket;
  std::string locationConstraint;  // empty: no configuration body
};

struct ObjectInfo {
  int64_t contentLength = -1;  // -1 when the answer had none
  std::string etag;            // as sent, with quotes
  std::string lastModifiedText;
  std::optional<SysTime> lastModified;
  std::string contentType;
  std::string contentRange;  // GET with Range
  std::string versionId;
  Metadata metadata;
  HeaderList headers;  // every header of the answer
};

struct HeadObjectInput {
  std::string bucket, key;
};

struct GetObjectInput {
  std::string bucket, key;
  std::string range;                       // "bytes=a-b" or empty
  std::optional<SysTime> ifModifiedSince;  // sent as an HTTP date
  // The version every answer must be of (version_pin.h), shared by the requests of one
  // download: the first answer pins it, and once pinned its ETag goes with every request as
  // If-Match. Null: the GET pins its own first answer (for its resumed bodies). Not owned.
  VersionPin* pin = nullptr;
};

struct ListObjectsInput {  // version 1
  std::string bucket, prefix, delimiter, marker;
  int maxKeys = 0;  // 0: not sent (store default)
};

struct ListObjectsV2Input {
  std::string bucket, prefix, delimiter, continuationToken, startAfter;
  int maxKeys = 0;
  bool fetchOwner = false;
};

struct ListObjectsOutput {
  std::string name, prefix, delimiter, marker, nextMarker;
  std::string continuationToken, nextContinuationToken, startAfter;  // version 2
  int maxKeys = 0;
  int keyCount = 0;  // version 2
  bool isTruncated = false;
  std::vector<ListedObject> contents;
  std::vector<std::string> commonPrefixes;
};

// The condition a write of a whole object carries (PutObject, CompleteMultipartUpload), so that
// a store that knows conditional writes refuses it (412) when the object is no longer the
// version the request looked at: If-Match with that version's ETag, or If-None-Match: * when
// there was no object. The ETag goes unquoted unless quotedEtag is set: stores disagree about the
// form they accept (write_condition.h).
struct WriteCondition {
  enum class Kind { kNone, kIfMatch, kIfAbsent };
  Kind kind = Kind::kNone;
  std::string etag;  // kIfMatch: the ETag as the store gave it
  bool quotedEtag = false;
};

struct PutObjectInput {
  std::string bucket, key;
  Metadata metadata;
  std::string contentType;
  // Body: bodySource with bodyLength bytes, or bodyData when bodySource is null.
  BodySource* bodySource = nullptr;
  int64_t bodyLength = 0;
  std::string bodyData;
  std::string contentMd5{};  // Base64 MD5 of the body, sent as Content-MD5; empty: not sent
  WriteCondition condition{};
};

struct PutObjectOutput {
  std::string etag;
  std::string versionId;
};

struct CopyObjectInput {
  std::string bucket, key;              // target
  std::string sourceBucket, sourceKey;  // source
  std::string metadataDirective;        // "COPY", "REPLACE" or empty (store default COPY)
  Metadata metadata;                    // with REPLACE
  std::string contentType;              // with REPLACE, optional
  std::string sourceIfMatch;            // ETag the source must still have, or empty
  // Last-Modified the source must not be later than (sent as an HTTP date), or none.
  std::optional<SysTime> sourceIfUnmodifiedSince = std::nullopt;
};

struct CopyObjectOutput {
  std::string etag;
  std::string lastModifiedText;
};

struct CreateMultipartUploadInput {
  std::string bucket, key;
  Metadata metadata;
  std::string contentType;
};

struct UploadPartInput {
  std::string bucket, key, uploadId;
  int partNumber = 0;
  BodySource* bodySource = nullptr;
  int64_t offset = 0;  // where the part starts in bodySource
  int64_t length = 0;
  std::string contentMd5{};  // Base64 MD5 of the part, sent as Content-MD5; empty: not sent
};

struct UploadPartCopyInput {
  std::string bucket, key, uploadId;
  int partNumber = 0;
  std::string sourceBucket, sourceKey;
  std::string sourceRange;    // "bytes=a-b" or empty (whole object)
  std::string sourceIfMatch;  // ETag the source must still have, or empty
  // Last-Modified the source must not be later than (sent as an HTTP date), or none.
  std::optional<SysTime> sourceIfUnmodifiedSince = std::nullopt;
};

struct CompletedPart {
  int partNumber = 0;
  std::string etag;
};

struct CompleteMultipartUploadInput {
  std::string bucket, key, uploadId;
  std::vector<CompletedPart> parts;  // ascending part numbers
  WriteCondition condition{};
};

struct CompleteMultipartUploadOutput {
  std::string etag, location;
};

struct ListMultipartUploadsInput {
  std::string bucket, prefix, keyMarker, uploadIdMarker;
};

// One upload that was started and neither completed nor aborted.
struct OpenUpload {
  std::string key, uploadId;
  std::string initiated;  // ISO 8601 as the store wrote it (sorts by time)
};

struct ListMultipartUploadsOutput {
  std::vector<OpenUpload> uploads;
  bool isTruncated = false;
  std::string nextKeyMarker, nextUploadIdMarker;
};

struct ListPartsInput {
  std::string bucket, key, uploadId;
  int partNumberMarker = 0;
};

struct UploadedPart {
  int partNumber = 0;
  std::string etag;
  int64_t size = -1;
};

struct ListPartsOutput {
  std::vector<UploadedPart> parts;
  bool isTruncated = false;
  int nextPartNumberMarker = 0;
};

struct ObjectKeyInput {  // AbortMultipartUpload (with uploadId), DeleteObject
  std::string bucket, key, uploadId;
};

}  // namespace bf

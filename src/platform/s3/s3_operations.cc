// The S3 operations: each builds one call, sends it through execute() and reads the answer.
#include "src/errors/store_errors.h"
#include "src/platform/s3/multipart_etag.h"
#include "src/platform/s3/s3_client.h"
#include "src/platform/s3/s3_xml.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

// Adds the X-Amz-Meta- headers. An entry that cannot travel in a header is refused before
// anything is sent: a line break or NUL would end the header early or start another one, and a
// name with blanks or ":" would read as another header. The name in the message is quoted, since
// it is what broke the rule.
Err addMetadata(const Metadata& md, HeaderList* h) {
  static constexpr std::string_view kBreaks("\r\n\0", 3);
  static constexpr std::string_view kNameBreaks(" \t:\r\n\0", 6);
  for (const auto& [k, v] : md) {
    if (k.empty() || k.find_first_of(kNameBreaks) != std::string::npos ||
        v.find_first_of(kBreaks) != std::string::npos) {
      S3Error::Fields f;
      f.code = "InvalidArgument";
      f.message = "metadata entry cannot be sent as a header: " + goQuote(k);
      return std::make_shared<S3Error>(f);
    }
    h->emplace_back("X-Amz-Meta-" + k, v);
  }
  return nullptr;
}

// The conditions on the source of a copy: its ETag and its Last-Modified as the caller saw them.
void addSourceConditions(const std::string& ifMatch, const std::optional<SysTime>& unmodifiedSince,
                         HeaderList* h) {
  if (!ifMatch.empty()) h->emplace_back("X-Amz-Copy-Source-If-Match", ifMatch);
  if (unmodifiedSince) {
    h->emplace_back("X-Amz-Copy-Source-If-Unmodified-Since", formatHttpDate(*unmodifiedSince));
  }
}

// The condition of a whole-object write. An ETag goes without its quotes unless asked: radosgw
// compares If-Match on PutObject with the bare digest and refuses the quoted form, while AWS S3
// takes either; a store that wants the quoted form gets it on a second try (write_condition.h).
void addWriteCondition(const WriteCondition& w, HeaderList* h) {
  switch (w.kind) {
    case WriteCondition::Kind::kNone:
      return;
    case WriteCondition::Kind::kIfAbsent:
      h->emplace_back("If-None-Match", "*");
      return;
    case WriteCondition::Kind::kIfMatch: {
      std::string_view e = w.etag;
      if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
      h->emplace_back("If-Match", w.quotedEtag ? "\"" + std::string(e) + "\"" : std::string(e));
      return;
    }
  }
}

// x-amz-copy-source: "bucket/key" with a plain '/' between the two, as the AWS SDKs send it (some
// S3-compatible servers do not decode an escaped separator), and each part escaped as a query
// component: every byte but unreserved ones percent-encoded (a '/' within the key as %2F, a blank
// as %20 and '+' as %2B, so that neither reads as a blank).
std::string copySource(const std::string& bucket, const std::string& key) {
  return s3EscapeQuery(bucket) + "/" + s3EscapeQuery(key);
}

Err malformed(const HttpResponse& resp, const std::string& what) {
  S3Error::Fields f;
  f.code = "SerializationError";
  f.message = "failed to decode " + what;
  f.httpStatus = resp.status;
  f.requestId = resp.header("x-amz-request-id").value_or("");
  return std::make_shared<S3Error>(f);
}

// A 200 answer that carries an <Error> document (copy and complete may fail after the status
// line was sent).
Err errorInBody(const HttpResponse& resp) {
  XmlErrorDoc doc;
  if (!parseErrorXml(resp.body, &doc)) return nullptr;
  S3Error::Fields f;
  f.code = doc.code.empty() ? "InternalError" : doc.code;
  f.message = doc.message;
  f.httpStatus = resp.status;
  f.requestId = resp.header("x-amz-request-id").value_or(doc.requestId);
  return std::make_shared<S3Error>(f);
}

}  // namespace

Err S3Client::headBucket(const HeadBucketInput& in) {
  Call call;
  call.method = "HEAD";
  call.bucket = in.bucket;
  HttpResponse resp;
  return execute(call, &resp);
}

Err S3Client::createBucket(const CreateBucketInput& in) {
  Call call;
  call.method = "PUT";
  call.bucket = in.bucket;
  if (!in.locationConstraint.empty())
    call.bodyData = createBucketConfigurationXml(in.locationConstraint);
  HttpResponse resp;
  return execute(call, &resp);
}

Err S3Client::deleteBucket(const HeadBucketInput& in) {
  Call call;
  call.method = "DELETE";
  call.bucket = in.bucket;
  HttpResponse resp;
  return execute(call, &resp);
}

Err S3Client::headObject(const HeadObjectInput& in, ObjectInfo* out) {
  Call call;
  call.method = "HEAD";
  call.bucket = in.bucket;
  call.key = in.key;
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  *out = ObjectInfo();
  objectInfoFromHeaders(resp.headers, out);
  return nullptr;
}

Err S3Client::headObjectPart(const HeadObjectInput& in, int partNumber, const std::string& ifMatch,
                             ObjectInfo* out) {
  Call call;
  call.method = "HEAD";
  call.bucket = in.bucket;
  call.key = in.key;
  call.query.emplace_back("partNumber", std::to_string(partNumber));
  if (!ifMatch.empty()) call.headers.emplace_back("If-Match", ifMatch);
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  *out = ObjectInfo();
  objectInfoFromHeaders(resp.headers, out);
  return nullptr;
}

Err S3Client::listObjects(const ListObjectsInput& in, ListObjectsOutput* out) {
  Call call;
  call.bucket = in.bucket;
  if (!in.delimiter.empty()) call.query.emplace_back("delimiter", in.delimiter);
  if (!in.marker.empty()) call.query.emplace_back("marker", in.marker);
  if (in.maxKeys > 0) call.query.emplace_back("max-keys", std::to_string(in.maxKeys));
  if (!in.prefix.empty()) call.query.emplace_back("prefix", in.prefix);
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  if (!parseListObjects(resp.body, out)) return malformed(resp, "ListObjects result");
  // Without a delimiter the store may leave NextMarker out: the last key is the next marker.
  if (out->isTruncated && out->nextMarker.empty() && !out->contents.empty()) {
    out->nextMarker = out->contents.back().key;
  }
  return nullptr;
}

Err S3Client::listObjectsV2(const ListObjectsV2Input& in, ListObjectsOutput* out) {
  Call call;
  call.bucket = in.bucket;
  if (!in.continuationToken.empty())
    call.query.emplace_back("continuation-token", in.continuationToken);
  if (!in.delimiter.empty()) call.query.emplace_back("delimiter", in.delimiter);
  if (in.fetchOwner) call.query.emplace_back("fetch-owner", "true");
  call.query.emplace_back("list-type", "2");
  if (in.maxKeys > 0) call.query.emplace_back("max-keys", std::to_string(in.maxKeys));
  if (!in.prefix.empty()) call.query.emplace_back("prefix", in.prefix);
  if (!in.startAfter.empty()) call.query.emplace_back("start-after", in.startAfter);
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  if (!parseListObjects(resp.body, out)) return malformed(resp, "ListObjectsV2 result");
  return nullptr;
}

Err S3Client::putObject(const PutObjectInput& in, PutObjectOutput* out) {
  Call call;
  call.method = "PUT";
  call.bucket = in.bucket;
  call.key = in.key;
  if (!in.contentType.empty()) call.headers.emplace_back("Content-Type", in.contentType);
  if (!in.contentMd5.empty()) call.headers.emplace_back("Content-MD5", in.contentMd5);
  addWriteCondition(in.condition, &call.headers);
  if (Err e = addMetadata(in.metadata, &call.headers)) return e;
  if (in.bodySource) {
    call.bodySource = in.bodySource;
    call.bodyLength = in.bodyLength;
  } else {
    call.bodyData = in.bodyData;
  }
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  if (out) {
    out->etag = resp.header("ETag").value_or("");
    out->versionId = resp.header("x-amz-version-id").value_or("");
  }
  return nullptr;
}

Err S3Client::copyObject(const CopyObjectInput& in, CopyObjectOutput* out) {
  Call call;
  call.method = "PUT";
  call.bucket = in.bucket;
  call.key = in.key;
  call.headers.emplace_back("X-Amz-Copy-Source", copySource(in.sourceBucket, in.sourceKey));
  addSourceConditions(in.sourceIfMatch, in.sourceIfUnmodifiedSince, &call.headers);
  if (!in.metadataDirective.empty())
    call.headers.emplace_back("X-Amz-Metadata-Directive", in.metadataDirective);
  if (!in.contentType.empty()) call.headers.emplace_back("Content-Type", in.contentType);
  if (Err e = addMetadata(in.metadata, &call.headers)) return e;
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  if (Err e = errorInBody(resp)) return e;
  CopyObjectOutput o;
  if (!parseCopyResult(resp.body, &o)) return malformed(resp, "CopyObject result");
  if (out) *out = o;
  return nullptr;
}

Err S3Client::deleteObject(const ObjectKeyInput& in, const std::string& ifMatch) {
  Call call;
  call.method = "DELETE";
  call.bucket = in.bucket;
  call.key = in.key;
  if (!ifMatch.empty()) call.headers.emplace_back("If-Match", ifMatch);
  HttpResponse resp;
  return execute(call, &resp);
}

Err S3Client::createMultipartUpload(const CreateMultipartUploadInput& in, std::string* uploadId) {
  Call call;
  call.method = "POST";
  call.bucket = in.bucket;
  call.key = in.key;
  call.query.emplace_back("uploads", "");
  if (!in.contentType.empty()) call.headers.emplace_back("Content-Type", in.contentType);
  if (Err e = addMetadata(in.metadata, &call.headers)) return e;
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  if (!parseInitiateMultipartUpload(resp.body, uploadId)) {
    return malformed(resp, "CreateMultipartUpload result");
  }
  return nullptr;
}

Err S3Client::uploadPart(const UploadPartInput& in, std::string* etag) {
  Call call;
  call.method = "PUT";
  call.bucket = in.bucket;
  call.key = in.key;
  call.query = {{"partNumber", std::to_string(in.partNumber)}, {"uploadId", in.uploadId}};
  call.bodySource = in.bodySource;
  call.bodyOffset = in.offset;
  call.bodyLength = in.length;
  if (!in.contentMd5.empty()) call.headers.emplace_back("Content-MD5", in.contentMd5);
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  *etag = resp.header("ETag").value_or("");
  return nullptr;
}

Err S3Client::uploadPartCopy(const UploadPartCopyInput& in, std::string* etag,
                             HeaderList* answerHeaders) {
  Call call;
  call.method = "PUT";
  call.bucket = in.bucket;
  call.key = in.key;
  call.query = {{"partNumber", std::to_string(in.partNumber)}, {"uploadId", in.uploadId}};
  call.headers.emplace_back("X-Amz-Copy-Source", copySource(in.sourceBucket, in.sourceKey));
  if (!in.sourceRange.empty()) call.headers.emplace_back("X-Amz-Copy-Source-Range", in.sourceRange);
  addSourceConditions(in.sourceIfMatch, in.sourceIfUnmodifiedSince, &call.headers);
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  if (Err e = errorInBody(resp)) return e;
  CopyObjectOutput o;
  if (!parseCopyResult(resp.body, &o)) return malformed(resp, "UploadPartCopy result");
  *etag = o.etag;
  if (answerHeaders) *answerHeaders = std::move(resp.headers);
  return nullptr;
}

Err S3Client::completeMultipartUpload(const CompleteMultipartUploadInput& in,
                                      CompleteMultipartUploadOutput* out) {
  Call call;
  call.method = "POST";
  call.bucket = in.bucket;
  call.key = in.key;
  call.query = {{"uploadId", in.uploadId}};
  call.headers.emplace_back("Content-Type", "application/xml");
  addWriteCondition(in.condition, &call.headers);
  call.bodyData = completeMultipartUploadXml(in.parts);
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  if (Err e = errorInBody(resp)) return e;
  CompleteMultipartUploadOutput o;
  if (!parseCompleteMultipartUpload(resp.body, &o)) {
    return malformed(resp, "CompleteMultipartUpload result");
  }
  // Some stores (Ceph RGW) answer with an empty ETag; theirs is S3's multipart ETag all the same.
  if (o.etag.empty()) o.etag = multipartEtag(in.parts);
  if (out) *out = o;
  return nullptr;
}

Err S3Client::listMultipartUploads(const ListMultipartUploadsInput& in,
                                   ListMultipartUploadsOutput* out) {
  Call call;
  call.bucket = in.bucket;
  if (!in.keyMarker.empty()) call.query.emplace_back("key-marker", in.keyMarker);
  if (!in.prefix.empty()) call.query.emplace_back("prefix", in.prefix);
  if (!in.uploadIdMarker.empty()) call.query.emplace_back("upload-id-marker", in.uploadIdMarker);
  call.query.emplace_back("uploads", "");
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  if (!parseListMultipartUploads(resp.body, out)) {
    return malformed(resp, "ListMultipartUploads result");
  }
  return nullptr;
}

Err S3Client::listParts(const ListPartsInput& in, ListPartsOutput* out) {
  Call call;
  call.bucket = in.bucket;
  call.key = in.key;
  if (in.partNumberMarker > 0) {
    call.query.emplace_back("part-number-marker", std::to_string(in.partNumberMarker));
  }
  call.query.emplace_back("uploadId", in.uploadId);
  HttpResponse resp;
  if (Err e = execute(call, &resp)) return e;
  if (!parseListParts(resp.body, out)) return malformed(resp, "ListParts result");
  return nullptr;
}

Err S3Client::abortMultipartUpload(const ObjectKeyInput& in) {
  Call call;
  call.method = "DELETE";
  call.bucket = in.bucket;
  call.key = in.key;
  call.query = {{"uploadId", in.uploadId}};
  HttpResponse resp;
  return execute(call, &resp);
}

}  // namespace bf

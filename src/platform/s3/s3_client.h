// The S3 client of one session: options, credentials provider and HTTP client (with its pool of
// handles and shared connection cache). Requests are signed with Signature V4 in the header
// (unsigned when anonymous), sent path-style or virtual-hosted, retried on transient failures
// with capped exponential backoff and jitter, and failures come back as S3Error values that keep
// the store's code, message, HTTP status and request id.
//
// Thread-safe: any number of threads may run operations on one client at once. The client owns
// everything it uses; the debug sink of the options must stay callable for its life.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/errors/error.h"
#include "src/platform/http/http_client.h"
#include "src/platform/s3/credentials.h"
#include "src/platform/s3/s3_types.h"
#include "src/platform/s3/sigv4_signer.h"

namespace bf {

struct S3Options {
  std::string endpoint;  // "http(s)://host[:port][/base]"; without a scheme https is used
  std::string region = "us-east-1";
  bool virtualHostedStyle = false;  // bucket in the host name instead of the first path element
  // Keys: both "IAM-Profile" = default chain, both "Anonymous" (any case) = unsigned requests,
  // else static keys (an empty key fails the first request with emptyCredentials).
  std::string accessKey, secretKey, sessionToken;
  bool insecureTls = false;
  std::shared_ptr<const CaTrust> caTrust;  // authorities on top of the system's; null: none
  long responseHeaderTimeoutSec = 120;
  int maxRetries = 3;  // tries after the first
  bool httpDebug = false;
  DebugOut debugOut;  // null: standard output
  // For tests: the signing clock and the wait between tries (defaults: system clock, sleep).
  std::function<SysTime()> clock;
  std::function<void(std::chrono::milliseconds)> sleep;
};

class S3Client {
 public:
  // Checks the endpoint and builds the session; no request is sent.
  static Err create(S3Options options, std::shared_ptr<S3Client>* out);

  Err headBucket(const HeadBucketInput& in);
  Err createBucket(const CreateBucketInput& in);
  Err deleteBucket(const HeadBucketInput& in);

  Err headObject(const HeadObjectInput& in, ObjectInfo* out);
  // HEAD of one part of a multipart object (partNumber), while the object has the ETag ifMatch
  // (when not empty). A store that knows single parts answers with the part's Content-Length
  // and x-amz-mp-parts-count; one that does not answers for the whole object.
  Err headObjectPart(const HeadObjectInput& in, int partNumber, const std::string& ifMatch,
                     ObjectInfo* out);
  // Streams the body into sink in order, each byte once. A body broken mid-way is resumed from
  // its next missing byte with a ranged GET (counted as a retry). *delivered (optional) counts
  // the bytes given to sink. *out describes the answer that delivered the first bytes, filled
  // before the sink's first call. A 304 answer is an S3Error "NotModified" with status 304.
  // Every answer is admitted to in.pin (or to a pin of this call's own) before its first byte
  // reaches the sink: one of another version fails the call with a VersionChangedError, and a
  // 206 answer whose Content-Range is malformed or disagrees with its length with an S3Error
  // "UnexpectedContentRange".
  Err getObject(const GetObjectInput& in, const BodySink& sink, ObjectInfo* out,
                int64_t* delivered = nullptr);

  Err listObjects(const ListObjectsInput& in, ListObjectsOutput* out);
  Err listObjectsV2(const ListObjectsV2Input& in, ListObjectsOutput* out);

  // in.condition travels as If-Match / If-None-Match (s3_types.h); a store that knows them
  // answers 412 PreconditionFailed when it does not hold.
  Err putObject(const PutObjectInput& in, PutObjectOutput* out);
  // The source conditions travel as x-amz-copy-source-if-match and
  // x-amz-copy-source-if-unmodified-since. S3 copies all the same when the ETag matches and only
  // the time does not, and some stores ignore both: they narrow what is copied, the caller's own
  // look at the source afterwards decides.
  Err copyObject(const CopyObjectInput& in, CopyObjectOutput* out);
  // ifMatch: the ETag the object must still have, or empty. A store that knows the condition
  // refuses (412) to delete an object that was replaced since it was looked at.
  Err deleteObject(const ObjectKeyInput& in, const std::string& ifMatch = {});

  Err createMultipartUpload(const CreateMultipartUploadInput& in, std::string* uploadId);
  Err uploadPart(const UploadPartInput& in, std::string* etag);
  // Source conditions as for copyObject. *answerHeaders (optional) receives every header of the
  // answer (the encryption headers tell whether the part's ETag is its bytes' MD5).
  Err uploadPartCopy(const UploadPartCopyInput& in, std::string* etag,
                     HeaderList* answerHeaders = nullptr);
  // A 200 answer whose body is an <Error> document is a failure. An answer with an empty ETag
  // gets the one derived from the parts (multipart_etag.h).
  Err completeMultipartUpload(const CompleteMultipartUploadInput& in,
                              CompleteMultipartUploadOutput* out);
  Err abortMultipartUpload(const ObjectKeyInput& in);
  // One page of the open multipart uploads (by key, then by time) whose keys begin with
  // in.prefix, and one page of an open upload's parts (open_uploads.h follows the pages).
  Err listMultipartUploads(const ListMultipartUploadsInput& in, ListMultipartUploadsOutput* out);
  Err listParts(const ListPartsInput& in, ListPartsOutput* out);

  const S3Options& options() const { return opts_; }
  const HttpClient& http() const { return *http_; }
  // New TCP connections opened by this client so far (for reuse checks).
  long connectionsOpened() const;

  // One request as the operations build it (exposed for the managed transfers and tests).
  struct Call {
    std::string method = "GET";
    std::string bucket, key;
    std::vector<std::pair<std::string, std::string>> query;  // unencoded
    HeaderList headers;
    std::string bodyData;              // memory body: payload hash signed
    BodySource* bodySource = nullptr;  // streamed body: UNSIGNED-PAYLOAD
    int64_t bodyOffset = 0, bodyLength = 0;
    BodySink sink;  // 2xx body
  };
  // Sends the call with retries. A non-2xx answer becomes an S3Error.
  Err execute(const Call& call, HttpResponse* resp);

 private:
  explicit S3Client(S3Options o);
  // One try: signs and sends. Returns the transport error, or null with resp filled.
  Err sendOnce(const Call& call, const Credentials& creds, HttpResponse* resp);
  void waitBeforeRetry(int attempt);
  // The full URL from the host and path of s3RequestTarget and the call's query.
  std::string url(const std::string& host, const std::string& path, const Call& call,
                  std::string* query) const;

  S3Options opts_;
  std::string scheme_, hostPort_, basePath_;
  std::unique_ptr<CredentialsProvider> creds_;
  std::unique_ptr<HttpClient> http_;
  SigningKeyCache signingKeys_;  // the derived key of the current day (secret: memory only)
  mutable std::mutex statsMu_;
  long connections_ = 0;
};

// Helpers shared with the managed transfers and exposed for tests.
std::string s3EscapePath(std::string_view key);         // every byte but unreserved and '/'
std::string s3EscapeQuery(std::string_view value);      // every byte but unreserved
std::string canonicalHeaderKey(std::string_view name);  // "x-amz-meta-a-b" -> "X-Amz-Meta-A-B"
std::string formatHttpDate(SysTime t);                  // "Mon, 02 Jan 2006 15:04:05 GMT"
bool parseHttpDate(std::string_view text, SysTime* out);
// The S3Error of a non-2xx answer (code and message from the XML body, or from the status) to a
// request about bucket signed for signedRegion, with the bucket's region if the answer names it.
Err s3ErrorFromResponse(const HttpResponse& resp, const std::string& bucket = {},
                        const std::string& signedRegion = {});
// Converts a transport failure into an S3Error without HTTP status that wraps it; other errors
// pass through.
Err s3ErrorFromTransport(const Err& e);
// Reads status-independent object information from an answer's headers.
void objectInfoFromHeaders(const HeaderList& headers, ObjectInfo* out);

}  // namespace bf

// The managed uploader: sends a body of known size as one object. A body that fits one part goes
// in a single PutObject; a larger one in a multipart upload with up to `concurrency` parts in
// flight, the part size raised to the multipart minimum and, when size / part size would reach
// the part limit, to size / limit + 1. The calling thread sends parts too; when the system
// refuses extra threads, fewer parts are in flight. A failed multipart upload is aborted and
// reported as a MultipartUploadError that wraps the failure that caused it.
//
// With content checks (on unless BLOBFERRY_CONTENT_CHECKS=off), every PutObject and UploadPart
// carries Content-MD5, taken by the worker that sends it (hashed_part.h), so the store refuses a
// body changed on the way (BadDigest, retried like a body cut short). Each part's ETag must be
// its MD5, else the upload is aborted before it is completed and the previous object stays; the
// ETag of the object (PutObject, CompleteMultipartUpload) must be the one its MD5s give. A
// mismatch is a ContentMismatchError (exit status 239). A single PutObject that the store
// accepted has replaced the previous object already: a mismatch found in its answer can only
// fail the request.
//
// One upload per call; the uploader object is immutable and may be shared between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "src/platform/content_checks.h"
#include "src/platform/s3/s3_client.h"

namespace bf {

struct UploadOptions {
  int64_t partSize = 8 * 1024 * 1024;
  int64_t maxUploadParts = 10000;
  int concurrency = 5;
  bool contentChecks = contentChecksOn();  // Content-MD5 sent, ETags compared
};

struct UploadInput {
  std::string bucket, key;
  Metadata metadata;
  std::string contentType;
  BodySource* body = nullptr;  // read with ReadAt, several parts at once
  int64_t size = 0;
  // Called once the body is read and before the request that makes the new object visible: for
  // a single PutObject after the body was read and hashed (held in memory when it fits the part
  // buffer) and before it is sent; for a multipart upload after every part is sent and before
  // CompleteMultipartUpload. An error fails the upload (a multipart one is aborted), so the
  // previous object stays: a body that changed while it was read never replaces it. May be empty.
  std::function<Err()> beforeCommit;
};

struct UploadOutput {
  std::string etag;
  std::string uploadId;  // empty for a single PutObject
};

// A failed multipart upload: the upload id and the error that made it fail (unwrap()).
class MultipartUploadError : public Error {
 public:
  MultipartUploadError(std::string uploadId, Err cause)
      : uploadId_(std::move(uploadId)), cause_(std::move(cause)) {}
  std::string text() const override {
    return "MultipartUpload: upload multipart failed\n\tupload id: " + uploadId_ +
           "\ncaused by: " + errText(cause_);
  }
  Err unwrap() const override { return cause_; }
  const std::string& uploadId() const { return uploadId_; }
  const Err& cause() const { return cause_; }

 private:
  std::string uploadId_;
  Err cause_;
};

class ManagedUploader {
 public:
  ManagedUploader(std::shared_ptr<S3Client> client, UploadOptions opts)
      : client_(std::move(client)), opts_(opts) {}

  Err upload(const UploadInput& in, UploadOutput* out) const;

 private:
  // The body in one PutObject.
  Err putWhole(const UploadInput& in, UploadOutput* out) const;

  std::shared_ptr<S3Client> client_;
  UploadOptions opts_;
};

}  // namespace bf

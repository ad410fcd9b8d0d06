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
// Open uploads and resuming (open_uploads.h). A multipart upload lists the key's open uploads
// while it creates its own (two requests at once). With a resume identity (the caller's name for
// the exact body it sends: which file, in which state), one of them is taken up again when it was
// started for the same upload: same key, metadata, content type, part size, part count and
// identity. Metadata are fixed when an upload is created and no listing returns them, and a store
// completes an upload only from all of its parts (radosgw refuses a completion that leaves one
// out), so the manifest of these values cannot travel in the upload itself. It travels in a marker:
// a second open upload of the key, created right after the data upload by the same request, with
// one part holding the manifest and the data upload's id. The marker is never completed; it is
// aborted when the upload ends, however it ends. An open upload for which an open marker holds our
// manifest with its id (the marker part's ETag is the MD5 of that text) was created with our
// metadata: only its creator writes its marker. Of its parts, those whose ETag is the MD5 of the
// same local byte range (read and hashed here) are kept; every other part is sent again. Every open
// upload not resumed is aborted (the new one too, when an old one is resumed) before any part is
// sent. The whole-object checks stay as they are: beforeCommit runs, and the completed ETag must be
// the one the local parts' MD5s give.
//
// Conditional writes (write_condition.h): the PutObject or CompleteMultipartUpload carries
// UploadInput::condition; a refusal is looked into, and either recognised as our own write, sent
// once more with the other form of the ETag, or failed with a WriteConflictError. An UploadPart
// that finds its upload gone (another request aborted it) fails the same way.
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
  // The condition of the write that makes the object visible (none: unconditional).
  WriteCondition condition{};
  // What the body is, in a form that changes whenever its bytes may have (for a file: device,
  // inode, size, modification and change times). Empty: a multipart upload is never resumed
  // and leaves nothing to be resumed.
  std::string resumeIdentity{};
};

struct UploadOutput {
  std::string etag;
  std::string uploadId;  // empty for a single PutObject
  // A multipart upload: whether it took up an open upload again, how many parts it kept from
  // it and how many it sent, and how many open uploads of the key it aborted.
  bool resumed = false;
  int64_t partsKept = 0, partsSent = 0;
  int uploadsAborted = 0;
  // The listing of open uploads failed: nothing was aborted or resumed (the upload went on).
  Err openUploadsError;
};

// The manifest of a resumable upload: every value that must be the same for an open upload to be
// taken up again, one per line, lengths before free text (the marker adds the upload's id).
// Pure; exposed for tests.
std::string uploadManifest(const UploadInput& in, int64_t partSize, int64_t partCount);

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
  // Creates the marker of upload uploadId; its upload id, or empty when it could not be made.
  std::string startMarker(const UploadInput& in, const std::string& uploadId,
                          const std::string& manifest) const;

  std::shared_ptr<S3Client> client_;
  UploadOptions opts_;
};

}  // namespace bf

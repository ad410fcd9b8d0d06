#include "src/platform/s3/managed_upload.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "src/platform/s3/etag_digest.h"
#include "src/platform/s3/hashed_part.h"
#include "src/platform/s3/part_math.h"
#include "src/util/thread_start.h"

namespace bf {

Err ManagedUploader::putWhole(const UploadInput& in, UploadOutput* out) const {
  PutObjectInput p;
  p.bucket = in.bucket;
  p.key = in.key;
  p.metadata = in.metadata;
  p.contentType = in.contentType;
  p.bodySource = in.body;
  p.bodyLength = in.size;
  // The body is read (and hashed) before anything is sent, so that the caller's check of its
  // source comes after the last read of a body held in memory.
  std::optional<HashedPart> hashed;
  if (opts_.contentChecks || in.beforeCommit) {
    hashed.emplace(partBufferSize(in.size));
    if (Err e = hashed->load(in.body, 0, in.size)) return e;
    p.bodySource = hashed->source();
    if (opts_.contentChecks) p.contentMd5 = md5Base64(hashed->md5());
  }
  if (in.beforeCommit) {
    if (Err e = in.beforeCommit()) return e;
  }
  PutObjectOutput po;
  if (Err e = client_->putObject(p, &po)) return e;
  if (opts_.contentChecks) {
    if (Err e = checkEtag("PutObject", po.etag, md5Etag(hashed->md5()))) return e;
  }
  out->etag = po.etag;
  return nullptr;
}

Err ManagedUploader::upload(const UploadInput& in, UploadOutput* out) const {
  S3Client& c = *client_;
  UploadOutput local;
  if (!out) out = &local;
  *out = UploadOutput();
  int64_t ps = uploadPartSize(in.size, opts_.partSize, opts_.maxUploadParts);
  if (in.size <= ps) return putWhole(in, out);

  CreateMultipartUploadInput ci{in.bucket, in.key, in.metadata, in.contentType};
  std::string uploadId;
  if (Err e = c.createMultipartUpload(ci, &uploadId)) return e;
  out->uploadId = uploadId;

  int64_t count = uploadPartCount(in.size, ps);
  std::vector<CompletedPart> parts(static_cast<size_t>(count));
  std::vector<Md5Digest> digests(opts_.contentChecks ? static_cast<size_t>(count) : 0);
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  Err firstErr;
  auto work = [&] {
    auto fail = [&](Err e) {
      std::lock_guard<std::mutex> g(mu);
      if (!firstErr) firstErr = std::move(e);
      failed = true;
    };
    // Each worker hashes the parts it sends in a buffer of its own.
    std::optional<HashedPart> hashed;
    if (opts_.contentChecks) hashed.emplace(partBufferSize(ps));
    for (;;) {
      if (failed) return;
      int64_t i = next++;
      if (i >= count) return;
      UploadPartInput u;
      u.bucket = in.bucket;
      u.key = in.key;
      u.uploadId = uploadId;
      u.partNumber = static_cast<int>(i + 1);
      u.bodySource = in.body;
      u.offset = i * ps;
      u.length = std::min(ps, in.size - u.offset);
      if (hashed) {
        if (Err e = hashed->load(in.body, u.offset, u.length)) return fail(std::move(e));
        u.bodySource = hashed->source();
        u.offset = hashed->offset();
        u.contentMd5 = md5Base64(hashed->md5());
      }
      std::string etag;
      if (Err e = c.uploadPart(u, &etag)) return fail(std::move(e));
      // A part the store keeps under another digest must never be completed into the object.
      if (hashed) {
        if (Err e = checkEtag("UploadPart " + std::to_string(u.partNumber), etag,
                              md5Etag(hashed->md5()))) {
          return fail(std::move(e));
        }
        digests[static_cast<size_t>(i)] = hashed->md5();
      }
      parts[static_cast<size_t>(i)] = CompletedPart{u.partNumber, etag};
    }
  };
  // The calling thread is one of the workers, so the upload goes on, with fewer parts in
  // flight, when the system refuses more threads.
  int workers = static_cast<int>(std::min<int64_t>(std::max(1, opts_.concurrency), count));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers - 1));
  for (int t = 1; t < workers; ++t) {
    std::thread th;
    if (startThread(&th, work)) break;
    threads.push_back(std::move(th));
  }
  work();
  for (auto& t : threads) t.join();

  if (!firstErr && in.beforeCommit) firstErr = in.beforeCommit();
  if (!firstErr) {
    CompleteMultipartUploadInput cm{in.bucket, in.key, uploadId, parts};
    CompleteMultipartUploadOutput co;
    firstErr = c.completeMultipartUpload(cm, &co);
    if (!firstErr) {
      // Completed: there is nothing left to abort, whatever the check finds.
      if (opts_.contentChecks) {
        if (Err e = checkEtag("CompleteMultipartUpload", co.etag, multipartEtagOf(digests))) {
          return std::make_shared<MultipartUploadError>(uploadId, e);
        }
      }
      out->etag = co.etag;
      return nullptr;
    }
  }
  // The abort's own failure is not reported: the cause matters, and the store expires the rest.
  c.abortMultipartUpload(ObjectKeyInput{in.bucket, in.key, uploadId});
  return std::make_shared<MultipartUploadError>(uploadId, firstErr);
}

}  // namespace bf

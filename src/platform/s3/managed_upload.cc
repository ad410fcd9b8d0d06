#include "src/platform/s3/managed_upload.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "src/platform/s3/part_math.h"
#include "src/util/thread_start.h"

namespace bf {

Err ManagedUploader::upload(const UploadInput& in, UploadOutput* out) const {
  S3Client& c = *client_;
  UploadOutput local;
  if (!out) out = &local;
  *out = UploadOutput();
  int64_t ps = uploadPartSize(in.size, opts_.partSize, opts_.maxUploadParts);
  if (in.size <= ps) {
    PutObjectInput p;
    p.bucket = in.bucket;
    p.key = in.key;
    p.metadata = in.metadata;
    p.contentType = in.contentType;
    p.bodySource = in.body;
    p.bodyLength = in.size;
    PutObjectOutput po;
    if (Err e = c.putObject(p, &po)) return e;
    out->etag = po.etag;
    return nullptr;
  }

  CreateMultipartUploadInput ci{in.bucket, in.key, in.metadata, in.contentType};
  std::string uploadId;
  if (Err e = c.createMultipartUpload(ci, &uploadId)) return e;
  out->uploadId = uploadId;

  int64_t count = uploadPartCount(in.size, ps);
  std::vector<CompletedPart> parts(static_cast<size_t>(count));
  std::atomic<int64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  Err firstErr;
  auto work = [&] {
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
      std::string etag;
      if (Err e = c.uploadPart(u, &etag)) {
        std::lock_guard<std::mutex> g(mu);
        if (!firstErr) firstErr = e;
        failed = true;
        return;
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

  if (!firstErr && in.beforeComplete) firstErr = in.beforeComplete();
  if (!firstErr) {
    CompleteMultipartUploadInput cm{in.bucket, in.key, uploadId, parts};
    CompleteMultipartUploadOutput co;
    firstErr = c.completeMultipartUpload(cm, &co);
    if (!firstErr) {
      out->etag = co.etag;
      return nullptr;
    }
  }
  // The abort's own failure is not reported: the cause matters, and the store expires the rest.
  c.abortMultipartUpload(ObjectKeyInput{in.bucket, in.key, uploadId});
  return std::make_shared<MultipartUploadError>(uploadId, firstErr);
}

}  // namespace bf

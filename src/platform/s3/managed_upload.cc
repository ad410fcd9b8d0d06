#include "src/platform/s3/managed_upload.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "src/platform/s3/body_sources.h"
#include "src/platform/s3/etag_digest.h"
#include "src/platform/s3/hashed_part.h"
#include "src/platform/s3/multipart_etag.h"
#include "src/platform/s3/open_uploads.h"
#include "src/platform/s3/part_math.h"
#include "src/platform/s3/write_condition.h"
#include "src/util/thread_start.h"

namespace bf {
namespace {

// Open uploads of the key whose parts are listed to find a pair of an upload and its marker to
// resume (newest first); the rest are aborted unlooked-at.
constexpr int kMaxResumeLooks = 4;

// The number of the marker's one part: the highest S3 allows, so that no look at the requests of
// an upload takes it for a data part.
constexpr int kMarkerPartNumber = 10000;

void addField(std::string* out, std::string_view name, std::string_view value) {
  *out += std::string(name) + " " + std::to_string(value.size()) + ":" + std::string(value) + "\n";
}

Md5Digest md5Of(const std::string& text) {
  Md5 h;
  h.update(text.data(), text.size());
  return h.finish();
}

// The marker's one part: the manifest that names the upload it vouches for.
std::string markerText(const std::string& manifest, const std::string& uploadId) {
  std::string m = manifest;
  addField(&m, "upload-id", uploadId);
  return m;
}

// Whether `parts` (an open upload's) are exactly one marker part with this text.
bool isMarkerOf(const std::vector<UploadedPart>& parts, const std::string& text) {
  return parts.size() == 1 && parts[0].partNumber == kMarkerPartNumber &&
         parts[0].size == static_cast<int64_t>(text.size()) &&
         sameEtag(parts[0].etag, md5Etag(md5Of(text)));
}

}  // namespace

std::string uploadManifest(const UploadInput& in, int64_t partSize, int64_t partCount) {
  std::string m = "blobferry upload manifest 1\n";
  addField(&m, "bucket", in.bucket);
  addField(&m, "key", in.key);
  addField(&m, "identity", in.resumeIdentity);
  addField(&m, "size", std::to_string(in.size));
  addField(&m, "part-size", std::to_string(partSize));
  addField(&m, "parts", std::to_string(partCount));
  addField(&m, "content-type", in.contentType);
  for (const auto& [name, value] : in.metadata) {
    addField(&m, "meta-name", name);
    addField(&m, "meta-value", value);
  }
  return m;
}

std::string ManagedUploader::startMarker(const UploadInput& in, const std::string& uploadId,
                                         const std::string& manifest) const {
  S3Client& c = *client_;
  std::string markerId;
  CreateMultipartUploadInput ci{in.bucket, in.key, {}, ""};
  if (c.createMultipartUpload(ci, &markerId)) return {};
  const std::string text = markerText(manifest, uploadId);
  MemoryBody body(text);
  UploadPartInput m;
  m.bucket = in.bucket;
  m.key = in.key;
  m.uploadId = markerId;
  m.partNumber = kMarkerPartNumber;
  m.bodySource = &body;
  m.length = body.size();
  if (opts_.contentChecks) m.contentMd5 = md5Base64(md5Of(text));
  std::string etag;
  if (c.uploadPart(m, &etag)) {
    (void)c.abortMultipartUpload(ObjectKeyInput{in.bucket, in.key, markerId});
    return {};
  }
  return markerId;
}

Err ManagedUploader::putWhole(const UploadInput& in, UploadOutput* out) const {
  PutObjectInput p;
  p.bucket = in.bucket;
  p.key = in.key;
  p.metadata = in.metadata;
  p.contentType = in.contentType;
  p.bodySource = in.body;
  p.bodyLength = in.size;
  p.condition = in.condition;
  // The body is read (and hashed) before anything is sent, so that the caller's check of its
  // source comes after the last read of a body held in memory; the digest also tells a refused
  // conditional write that went through (our ETag) from one that lost.
  std::optional<HashedPart> hashed;
  const bool conditional = in.condition.kind != WriteCondition::Kind::kNone;
  if (opts_.contentChecks || in.beforeCommit || conditional) {
    hashed.emplace(partBufferSize(in.size));
    if (Err e = hashed->load(in.body, 0, in.size)) return e;
    p.bodySource = hashed->source();
    if (opts_.contentChecks) p.contentMd5 = md5Base64(hashed->md5());
  }
  if (in.beforeCommit) {
    if (Err e = in.beforeCommit()) return e;
  }
  const std::string ourEtag = hashed ? md5Etag(hashed->md5()) : std::string();
  PutObjectOutput po;
  for (int form = 0;; ++form) {
    Err e = client_->putObject(p, &po);
    if (!e) break;
    if (!conditional || !refusedByCondition(e)) return e;
    ObjectInfo now;
    switch (
        settleRefusedWrite(*client_, in.bucket, in.key, p.condition, ourEtag, in.metadata, &now)) {
      case RefusedWrite::kOurs:
        out->etag = now.etag;
        return nullptr;
      case RefusedWrite::kResendOtherForm:
        if (form == 0) {
          p.condition.quotedEtag = true;
          continue;
        }
        [[fallthrough]];
      case RefusedWrite::kLost:
        return writeLost(in.key, "the store refused the PutObject for its condition", now);
    }
  }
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
  int64_t count = uploadPartCount(in.size, ps);

  // The key's open uploads are listed while the new upload is created (the two requests at
  // once, so that the listing adds no wait): an open upload may be taken up again instead (the
  // new one is then aborted), and every other one is aborted.
  const bool resumable = !in.resumeIdentity.empty();
  const std::string manifest = resumable ? uploadManifest(in, ps, count) : std::string();
  std::string created;
  Err createErr;
  std::vector<OpenUpload> open;
  out->openUploadsError = listOpenUploadsWhile(c, in.bucket, in.key, &open, [&] {
    CreateMultipartUploadInput ci{in.bucket, in.key, in.metadata, in.contentType};
    createErr = c.createMultipartUpload(ci, &created);
  });
  if (out->openUploadsError) open.clear();
  std::erase_if(open, [&](const OpenUpload& u) { return u.uploadId == created; });
  std::string uploadId, markerId;
  std::map<int, UploadedPart> stored;  // the resumed upload's parts of this body
  if (resumable && !open.empty()) {
    const size_t looks = std::min<size_t>(open.size(), kMaxResumeLooks);
    std::vector<std::optional<std::vector<UploadedPart>>> listed(looks);
    for (size_t i = 0; i < looks; ++i) {
      std::vector<UploadedPart> parts;
      if (!listUploadParts(c, in.bucket, in.key, open[i].uploadId, &parts)) listed[i] = parts;
    }
    for (size_t u = 0; u < looks && uploadId.empty(); ++u) {
      if (!listed[u]) continue;
      const std::string text = markerText(manifest, open[u].uploadId);
      for (size_t m = 0; m < looks; ++m) {
        if (m == u || !listed[m] || !isMarkerOf(*listed[m], text)) continue;
        uploadId = open[u].uploadId;
        markerId = open[m].uploadId;
        for (const UploadedPart& p : *listed[u]) {
          if (p.partNumber >= 1 && p.partNumber <= count) stored[p.partNumber] = p;
        }
        break;
      }
    }
  }
  std::vector<OpenUpload> abandoned;
  for (const OpenUpload& u : open) {
    if (u.uploadId != uploadId && u.uploadId != markerId) abandoned.push_back(u);
  }
  out->resumed = !uploadId.empty();
  if (out->resumed && !created.empty()) abandoned.push_back({in.key, created, ""});
  out->uploadsAborted = abortOpenUploads(c, in.bucket, abandoned);
  if (!out->resumed) {
    if (createErr) return createErr;
    uploadId = created;
  }
  out->uploadId = uploadId;

  // The marker is made beside the parts and the completion, on a thread of its own, and goes
  // with the upload however it ends (completed, failed or aborted): the thread is joined and the
  // marker aborted when this call returns.
  struct MarkerEnd {
    S3Client& c;
    const UploadInput& in;
    const std::string& id;
    std::thread maker;
    ~MarkerEnd() {
      if (maker.joinable()) maker.join();
      if (!id.empty()) (void)c.abortMultipartUpload(ObjectKeyInput{in.bucket, in.key, id});
    }
  } markerEnd{c, in, markerId, {}};

  // Parts are hashed when the store checks them and when stored parts are compared with ours.
  const bool hashing = opts_.contentChecks || out->resumed;
  std::vector<CompletedPart> parts(static_cast<size_t>(count));
  std::vector<Md5Digest> digests(hashing ? static_cast<size_t>(count) : 0);
  std::atomic<int64_t> next{0}, kept{0}, sent{0};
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
    if (hashing) hashed.emplace(partBufferSize(ps));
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
        if (opts_.contentChecks) u.contentMd5 = md5Base64(hashed->md5());
        digests[static_cast<size_t>(i)] = hashed->md5();
        // A part the dead upload stored of exactly these bytes is kept.
        auto s = stored.find(u.partNumber);
        if (s != stored.end() && s->second.size == u.length &&
            sameEtag(s->second.etag, md5Etag(hashed->md5()))) {
          parts[static_cast<size_t>(i)] = CompletedPart{u.partNumber, s->second.etag};
          ++kept;
          continue;
        }
      }
      std::string etag;
      if (Err e = c.uploadPart(u, &etag)) {
        if (uploadGone(e)) {
          e = writeLost(in.key, "upload " + uploadId + " was aborted by another request", {});
        }
        return fail(std::move(e));
      }
      ++sent;
      // A part the store keeps under another digest must never be completed into the object.
      if (opts_.contentChecks) {
        if (Err e = checkEtag("UploadPart " + std::to_string(u.partNumber), etag,
                              md5Etag(hashed->md5()))) {
          return fail(std::move(e));
        }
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
  // The marker makes the upload resumable; one that fails to arrive only leaves it not so. When
  // the system refuses its thread it is made here, first.
  if (resumable && !out->resumed) {
    auto mark = [&] { markerId = startMarker(in, uploadId, manifest); };
    if (startThread(&markerEnd.maker, mark)) mark();
  }
  work();
  for (auto& t : threads) t.join();
  out->partsKept = kept;
  out->partsSent = sent;

  if (!firstErr && in.beforeCommit) firstErr = in.beforeCommit();
  if (!firstErr) {
    const std::string ourEtag = hashing ? multipartEtagOf(digests) : multipartEtag(parts);
    CompleteMultipartUploadInput cm{in.bucket, in.key, uploadId, parts, in.condition};
    CompleteMultipartUploadOutput co;
    for (int form = 0;; ++form) {
      firstErr = c.completeMultipartUpload(cm, &co);
      if (!firstErr || !(refusedByCondition(firstErr) || uploadGone(firstErr))) break;
      // Refused, or the upload is gone: ours all the same when a try whose answer was lost made
      // the object.
      ObjectInfo now;
      RefusedWrite v =
          settleRefusedWrite(c, in.bucket, in.key, cm.condition, ourEtag, in.metadata, &now);
      if (v == RefusedWrite::kOurs) {
        out->etag = now.etag;
        return nullptr;
      }
      if (v == RefusedWrite::kResendOtherForm && form == 0 && refusedByCondition(firstErr)) {
        cm.condition.quotedEtag = true;
        continue;
      }
      firstErr = writeLost(in.key,
                           uploadGone(firstErr)
                               ? "upload " + uploadId + " was aborted by another request"
                               : "the store refused the CompleteMultipartUpload for its condition",
                           now);
      break;
    }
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

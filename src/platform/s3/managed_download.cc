#include "src/platform/s3/managed_download.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "src/errors/store_errors.h"
#include "src/platform/s3/part_math.h"
#include "src/util/thread_start.h"

namespace bf {
namespace {

// Fetches [range] (or everything) and writes it at base, base+1, ... through w.
Err fetchInto(S3Client& c, GetObjectInput in, PositionedWriter* w, int64_t base,
              std::atomic<int64_t>* written, ObjectInfo* info) {
  int64_t pos = base;
  BodySink sink = [&](const char* d, size_t n) -> Err {
    if (Err e = w->WriteAt(d, n, pos)) return e;
    pos += static_cast<int64_t>(n);
    *written += static_cast<int64_t>(n);
    return nullptr;
  };
  ObjectInfo local;
  return c.getObject(in, sink, info ? info : &local);
}

bool isInvalidRange(const Err& e) {
  auto* s = findAs<S3Error>(e);
  return s && (s->code() == "InvalidRange" || s->httpStatus() == 416);
}

// The object's full size as an answer states it: the total of its Content-Range, else (a 200
// answer) its Content-Length; -1 when unknown.
int64_t objectSizeOf(const ObjectInfo& info) {
  if (!info.contentRange.empty()) return contentRangeTotal(info.contentRange).value_or(-1);
  return info.contentLength;
}

}  // namespace

Err ManagedDownloader::download(PositionedWriter* w, const GetObjectInput& in, int64_t* written,
                                ObjectInfo* answer) const {
  std::atomic<int64_t> total{0};
  ObjectInfo info;
  auto done = [&](Err e) {
    if (written) *written = total;
    if (answer) {
      info.contentLength = objectSizeOf(info);
      *answer = std::move(info);
    }
    return e;
  };
  S3Client& c = *client_;
  if (!in.range.empty()) return done(fetchInto(c, in, w, 0, &total, &info));

  int64_t ps = opts_.partSize > 0 ? opts_.partSize : 8 * 1024 * 1024;
  GetObjectInput first = in;
  first.range = rangeHeader(0, ps - 1);
  Err e = fetchInto(c, first, w, 0, &total, &info);
  if (e && isInvalidRange(e) && total == 0) {
    // A range of an empty object is unsatisfiable: ask again for the whole (empty) object.
    GetObjectInput whole = in;
    whole.range.clear();
    return done(fetchInto(c, whole, w, 0, &total, &info));
  }
  if (e) return done(e);
  std::optional<int64_t> size = contentRangeTotal(info.contentRange);
  if (!size) return done(nullptr);  // the store sent the whole object at once
  std::vector<ByteRange> parts = downloadParts(*size, ps);
  if (parts.empty()) return done(nullptr);

  int workers = std::max(1, opts_.concurrency);
  if (static_cast<size_t>(workers) > parts.size()) workers = static_cast<int>(parts.size());
  std::atomic<size_t> next{0};
  std::mutex mu;
  Err firstErr;
  std::atomic<bool> failed{false};
  // Every later part must come from the version whose first part was written.
  const std::string etag = in.ifMatch.empty() ? info.etag : in.ifMatch;
  auto work = [&] {
    for (;;) {
      if (failed) return;
      size_t i = next++;
      if (i >= parts.size()) return;
      GetObjectInput pin = in;
      pin.range = rangeHeader(parts[i].first, parts[i].last);
      pin.ifMatch = etag;
      if (Err pe = fetchInto(c, pin, w, parts[i].first, &total, nullptr)) {
        std::lock_guard<std::mutex> g(mu);
        if (!firstErr) firstErr = pe;
        failed = true;
        return;
      }
    }
  };
  // The calling thread is one of the workers. A thread the system refuses only means fewer
  // workers: the parts are shared out through `next`, so whoever runs takes them all.
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(workers - 1));
  for (int t = 1; t < workers; ++t) {
    std::thread th;
    if (startThread(&th, work) != nullptr) break;
    threads.push_back(std::move(th));
  }
  work();
  for (auto& t : threads) t.join();
  return done(firstErr);
}

}  // namespace bf

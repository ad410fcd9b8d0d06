#include "src/platform/s3/managed_download.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "src/errors/store_errors.h"
#include "src/platform/s3/part_math.h"
#include "src/platform/s3/run_coalescer.h"
#include "src/util/thread_start.h"

namespace bf {
namespace {

// One worker's buffer for gathering a body's pieces into runs (see RunCoalescer), allocated on
// the worker's first use and reused for all its parts. Memory refused means no gathering.
class RunBuffer {
 public:
  explicit RunBuffer(size_t size) : size_(size) {}
  char* get() {
    if (!buf_ && size_ > 0) buf_.reset(new (std::nothrow) char[size_]);
    return buf_.get();
  }
  size_t size() const { return size_; }

 private:
  const size_t size_;
  std::unique_ptr<char[]> buf_;
};

// Fetches [range] (or everything) and writes it at base, base+1, ... through w, in runs gathered
// in buf. The gathered rest is written also when the transfer fails, as every received byte was
// before gathering; the transfer's failure comes first.
Err fetchInto(S3Client& c, GetObjectInput in, PositionedWriter* w, int64_t base,
              std::atomic<int64_t>* written, ObjectInfo* info, RunBuffer* buf) {
  RunCoalescer runs(w, base, buf->get(), buf->size());
  BodySink sink = [&](const char* d, size_t n) { return runs.add(d, n); };
  ObjectInfo local;
  Err e = c.getObject(in, sink, info ? info : &local);
  Err fe = runs.flush();
  *written += runs.handedOver();
  return e ? e : fe;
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
  const int64_t runSize = opts_.runSize > 0 ? opts_.runSize : 0;
  if (!in.range.empty()) {
    RunBuffer buf(static_cast<size_t>(runSize));
    return done(fetchInto(c, in, w, 0, &total, &info, &buf));
  }

  int64_t ps = opts_.partSize > 0 ? opts_.partSize : 8 * 1024 * 1024;
  // A run never spans more than one part.
  const size_t partRun = static_cast<size_t>(std::min(runSize, ps));
  // The calling thread's buffer serves the first part and then its share of the others.
  RunBuffer ownBuf(partRun);
  GetObjectInput first = in;
  first.range = rangeHeader(0, ps - 1);
  Err e = fetchInto(c, first, w, 0, &total, &info, &ownBuf);
  if (e && isInvalidRange(e) && total == 0) {
    // A range of an empty object is unsatisfiable: ask again for the whole (empty) object.
    GetObjectInput whole = in;
    whole.range.clear();
    return done(fetchInto(c, whole, w, 0, &total, &info, &ownBuf));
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
  auto work = [&](RunBuffer* buf) {
    for (;;) {
      if (failed) return;
      size_t i = next++;
      if (i >= parts.size()) return;
      GetObjectInput pin = in;
      pin.range = rangeHeader(parts[i].first, parts[i].last);
      pin.ifMatch = etag;
      if (Err pe = fetchInto(c, pin, w, parts[i].first, &total, nullptr, buf)) {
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
    if (startThread(&th, [&work, partRun] {
          RunBuffer buf(partRun);
          work(&buf);
        }) != nullptr) {
      break;
    }
    threads.push_back(std::move(th));
  }
  work(&ownBuf);
  for (auto& t : threads) t.join();
  return done(firstErr);
}

}  // namespace bf

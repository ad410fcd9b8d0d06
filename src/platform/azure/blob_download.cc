// Parallel ranged download of a blob into a file, and of a whole blob into memory.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "src/errors/store_errors.h"
#include "src/errors/system_errors.h"
#include "src/platform/azure/azure_context.h"
#include "src/platform/azure/block_math.h"
#include "src/platform/azure/first_error.h"
#include "src/util/md5.h"
#include "src/util/ordered_md5.h"
#include "src/util/thread_start.h"

namespace bf::azure {

namespace {

// "bytes FIRST-LAST/TOTAL" of a ranged answer ("*" as the total is refused: the total is what
// tells a short body from the blob's end).
struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  int64_t total = 0;
};

bool readNumber(const char*& p, const char* e, int64_t* out) {
  auto [q, ec] = std::from_chars(p, e, *out);
  if (ec != std::errc() || q == p || *out < 0) return false;
  p = q;
  return true;
}

bool parseContentRange(const std::string& v, ContentRange* out) {
  static constexpr std::string_view kUnit = "bytes ";
  if (v.compare(0, kUnit.size(), kUnit) != 0) return false;
  const char* p = v.data() + kUnit.size();
  const char* e = v.data() + v.size();
  if (!readNumber(p, e, &out->first) || p == e || *p++ != '-') return false;
  if (!readNumber(p, e, &out->last) || p == e || *p++ != '/') return false;
  if (!readNumber(p, e, &out->total) || p != e) return false;
  return out->first <= out->last && out->last < out->total;
}

// The version a transfer is pinned to: set from the first answer (or the properties answer
// the length came from); every later request carries If-Match with its ETag and every answer's
// ETag must equal it.
class VersionPin {
 public:
  // Takes the answer's version, or checks it against the one taken. False on a mismatch.
  bool admit(const HttpResponse& resp) {
    std::string etag = resp.header("ETag").value_or("");
    std::lock_guard<std::mutex> g(mu_);
    if (set_) return etag == etag_;
    set_ = true;
    etag_ = std::move(etag);
    headers_ = resp.headers;
    return true;
  }
  void setFrom(const BlobProperties& p) {
    std::lock_guard<std::mutex> g(mu_);
    set_ = true;
    etag_ = p.etag;
    headers_ = p.headers;
  }
  // Adds If-Match once a version with an ETag is known.
  void addCondition(HeaderList& h) const {
    std::lock_guard<std::mutex> g(mu_);
    if (set_ && !etag_.empty()) h.emplace_back("If-Match", etag_);
  }
  // The headers of the answer that set the version (none before one did).
  HeaderList headers() const {
    std::lock_guard<std::mutex> g(mu_);
    return headers_;
  }

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  std::string etag_;
  HeaderList headers_;
};

Err writeAllAt(int fd, const char* data, size_t n, int64_t off) {
  while (n > 0) {
    ssize_t w = ::pwrite(fd, data, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return std::make_shared<SyscallError>("pwrite", errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
    off += w;
  }
  return nullptr;
}

}  // namespace

Err AzureContext::downloadToFile(const std::string& container, const std::string& blob, int fd,
                                 int64_t offset, int64_t count, const DownloadOptions& opts,
                                 int64_t* written) const {
  DownloadResult r;
  Err e = downloadToFile(container, blob, fd, offset, count, opts, &r);
  if (written) *written = r.written;
  return e;
}

Err AzureContext::downloadToFile(const std::string& container, const std::string& blob, int fd,
                                 int64_t offset, int64_t count, const DownloadOptions& opts,
                                 DownloadResult* result) const {
  DownloadResult unused;
  DownloadResult& res = result ? *result : unused;
  res = DownloadResult{};
  if (offset < 0) return newError("download offset is negative");
  if (count > 0 && offset > std::numeric_limits<int64_t>::max() - count) {
    return newError("download range ends beyond the largest file offset");
  }
  VersionPin pin;
  std::atomic<int64_t> blobSize{-1};
  // The blob's own digest, for a whole download of a blob that has one.
  std::string blobMd5;
  if (count == 0) {
    BlobProperties props;
    if (Err e = getBlobProperties(container, blob, &props)) return e;
    pin.setFrom(props);
    blobSize = props.contentLength;
    count = resolveCount(offset, 0, props.contentLength);
    if (offset == 0) blobMd5 = findHeader(props.headers, "Content-MD5").value_or("");
  }
  // What the bytes are checked against: the blob's Content-MD5, hashed over the blocks in
  // offset order; else each range's own digest, which the service computes for ranges of at
  // most 4 MiB.
  const bool wholeCheck = opts.verify && !blobMd5.empty();
  const bool rangeCheck = opts.verify && !wholeCheck;
  const int64_t blockSize =
      rangeCheck ? std::min<int64_t>(opts.blockSize > 0 ? opts.blockSize : kDefaultBlockSize,
                                     kMaxRangeMd5Bytes)
                 : opts.blockSize;
  const std::vector<ByteRange> blocks = splitRange(offset, count, blockSize);
  // A mismatch is fetched again like a broken body: the range (or with the blob's digest, the
  // blob) again, as many tries as a request has.
  const int tries = retry_.maxRetries + 1;

  const std::string path = blobPath(url_, container, blob);
  std::atomic<size_t> next{0};
  std::atomic<int64_t> total{0};
  std::atomic<bool> rangeUnchecked{false};
  FirstError failure;
  OrderedMd5* ordered = nullptr;  // the blob's digest in the current try of a whole check
  auto refuse = [&blob](const std::string& why) {
    return newError("ranged download of " + blob + ": " + why);
  };

  // One block: a ranged GET whose body is written at the block's own offset. A try that breaks
  // mid-body is resumed from the next missing byte, so every byte is written once; with a check
  // per range it starts again from the range's first byte, as the digest the service sends is
  // that of the range asked.
  auto fetchOnce = [&](const ByteRange& r, size_t index, Md5* md5, std::string* rangeMd5,
                       int64_t* written) -> Err {
    int64_t& got = *written;
    got = 0;
    bool firstChunk = true;
    ContentRange cr;
    HttpResponse resp;
    Call c;
    c.method = "GET";
    c.path = path;
    c.perTry = [&](HeaderList& h) {
      firstChunk = true;
      if (rangeCheck && got > 0) {
        total -= got;
        got = 0;
        *md5 = Md5();
      }
      h.emplace_back("x-ms-range", rangeHeader({r.offset + got, r.count - got}));
      if (rangeCheck) h.emplace_back("x-ms-range-get-content-md5", "true");
      pin.addCondition(h);
    };
    c.abortIf = [&] { return failure.failed(); };
    c.sink = [&](const char* data, size_t n) -> Err {
      if (firstChunk) {
        // Checked before the first byte is written: the answer must be the asked range of the
        // pinned version.
        firstChunk = false;
        std::string text = resp.header("Content-Range").value_or("");
        if (resp.status != 206 || !parseContentRange(text, &cr) || cr.first != r.offset + got) {
          return refuse("unexpected answer " + std::to_string(resp.status) +
                        " with Content-Range \"" + text + "\"");
        }
        if (!pin.admit(resp)) return refuse("the blob changed during the download");
        blobSize = cr.total;
        if (rangeCheck) *rangeMd5 = resp.header("Content-MD5").value_or("");
      }
      if (static_cast<int64_t>(n) > r.count - got ||
          static_cast<int64_t>(n) > cr.last + 1 - (r.offset + got)) {
        return refuse("more bytes than requested");
      }
      if (rangeCheck) md5->update(data, n);
      if (ordered) {
        if (Err e = ordered->add(index, data, n)) return e;
      }
      if (Err e = writeAllAt(fd, data, n, r.offset + got)) return e;
      got += static_cast<int64_t>(n);
      total += static_cast<int64_t>(n);
      return nullptr;
    };
    if (Err e = execute(c, &resp)) return e;
    if (firstChunk) return refuse("empty answer");
    // The body must reach the end of the asked range, or the end of the blob.
    const int64_t want = std::min(r.offset + r.count, cr.total);
    if (r.offset + got != want) {
      return refuse("short body: " + std::to_string(got) + " of " +
                    std::to_string(want - r.offset) + " bytes");
    }
    return nullptr;
  };
  auto fetch = [&](const ByteRange& r, size_t index) -> Err {
    int64_t got = 0;
    if (!rangeCheck) return fetchOnce(r, index, nullptr, nullptr, &got);
    Err mismatch;
    for (int attempt = 0; attempt < tries && !failure.failed(); ++attempt) {
      Md5 md5;
      std::string expected;
      if (Err e = fetchOnce(r, index, &md5, &expected, &got)) return e;
      if (expected.empty()) {
        rangeUnchecked = true;  // a service that computes no digest for ranges
        return nullptr;
      }
      const std::string received = md5Base64(md5.finish());
      if (received == expected) return nullptr;
      total -= got;  // written again by the next try
      mismatch = ContentMismatchError::received(
          "range " + std::to_string(r.offset) + "-" + std::to_string(r.offset + r.count - 1),
          expected, received);
    }
    return mismatch;
  };

  // A block after the first that the service refuses as out of range lies beyond the blob's
  // end (a range reaching past the end, cut into blocks): it holds nothing to transfer, which
  // is checked against the length the other answers state once all blocks are done.
  std::mutex beyondMu;
  int64_t beyondEnd = std::numeric_limits<int64_t>::max();
  Err beyondErr;
  auto worker = [&] {
    while (!failure.failed()) {
      size_t i = next++;
      if (i >= blocks.size()) return;
      if (ordered && !ordered->admit(i)) return;
      Err e = fetch(blocks[i], i);
      if (!e) {
        if (ordered) ordered->complete(i);
        continue;
      }
      if (const auto* ae = findAs<AzureError>(e); ae && ae->httpStatus() == 416 && i > 0) {
        std::lock_guard<std::mutex> g(beyondMu);
        if (blocks[i].offset < beyondEnd) {
          beyondEnd = blocks[i].offset;
          beyondErr = std::move(e);
        }
        if (ordered) ordered->complete(i);
        continue;
      }
      failure.set(std::move(e));
      if (ordered) ordered->abandon();
    }
  };
  auto runBlocks = [&] {
    if (blocks.empty()) return;
    size_t nworkers =
        std::clamp<size_t>(opts.parallelism > 0 ? opts.parallelism : 1, 1, blocks.size());
    // The calling thread is a worker too: a refused thread start leaves fewer blocks in flight.
    std::vector<std::jthread> threads;
    threads.reserve(nworkers - 1);
    for (size_t i = 1; i < nworkers; ++i) {
      std::jthread t;
      if (startThread(&t, worker)) break;
      threads.push_back(std::move(t));
    }
    worker();
  };
  if (wholeCheck) {
    Err mismatch;
    for (int attempt = 0; attempt < tries; ++attempt) {
      OrderedMd5 digest(Md5(), blocks.size(), static_cast<size_t>(std::max(1, opts.parallelism)));
      ordered = &digest;
      next = 0;
      total = 0;
      runBlocks();
      ordered = nullptr;
      if (failure.failed()) break;
      std::optional<Md5Digest> d = digest.finish();
      if (!d) return refuse("the blob's digest is incomplete");
      const std::string received = md5Base64(*d);
      mismatch =
          received == blobMd5 ? nullptr : ContentMismatchError::received("blob", blobMd5, received);
      if (!mismatch) break;
    }
    if (mismatch) failure.set(mismatch);
    res.verified = !failure.failed();
  } else {
    runBlocks();
    res.verified = rangeCheck && !rangeUnchecked && !failure.failed();
  }
  if (!opts.verify) {
    res.unverifiedWhy = "content checks are off";
  } else if (rangeUnchecked) {
    res.unverifiedWhy = "the service sent no digest of a range";
  }
  res.written = total.load();
  res.blobSize = blobSize.load();
  if (Err e = failure.get()) return e;
  if (beyondErr && (res.blobSize < 0 || res.blobSize > beyondEnd)) return beyondErr;
  HttpResponse pinned;
  pinned.headers = pin.headers();
  // The length of a ranged answer is that of its range; the blob's is taken above.
  pinned.headers.erase(std::remove_if(pinned.headers.begin(), pinned.headers.end(),
                                      [](const auto& h) {
                                        return strcasecmp(h.first.c_str(), "Content-Length") == 0;
                                      }),
                       pinned.headers.end());
  BlobProperties v;
  if (Err e = propertiesFromResponse(pinned, &v)) return e;
  res.etag = std::move(v.etag);
  res.lastModified = std::move(v.lastModified);
  res.lastModifiedTime = v.lastModifiedTime;
  res.metadata = std::move(v.metadata);
  return nullptr;
}

Err AzureContext::downloadBlob(const std::string& container, const std::string& blob,
                               std::string* body, BlobProperties* props) const {
  body->clear();
  VersionPin pin;
  bool firstChunk = true;
  HttpResponse resp;
  HttpResponse first;
  Call c;
  c.method = "GET";
  c.path = blobPath(url_, container, blob);
  c.perTry = [&](HeaderList& h) {
    firstChunk = true;
    if (body->empty()) return;
    // A resumed try asks for the rest of the version already begun.
    h.emplace_back("x-ms-range", "bytes=" + std::to_string(body->size()) + "-");
    pin.addCondition(h);
  };
  c.sink = [&](const char* data, size_t n) -> Err {
    if (firstChunk) {
      firstChunk = false;
      if (body->empty()) {
        pin.admit(resp);
        first.headers = resp.headers;
      } else {
        ContentRange cr;
        std::string text = resp.header("Content-Range").value_or("");
        if (resp.status != 206 || !parseContentRange(text, &cr) ||
            cr.first != static_cast<int64_t>(body->size()) || !pin.admit(resp)) {
          return newError("download of " + blob + ": unexpected answer to a resumed request");
        }
      }
    }
    body->append(data, n);
    return nullptr;
  };
  if (Err e = execute(c, &resp)) return e;
  if (!props) return nullptr;
  // An empty body never reached the sink: the answer's own headers describe it.
  if (firstChunk && body->empty()) first.headers = resp.headers;
  first.headers.erase(std::remove_if(first.headers.begin(), first.headers.end(),
                                     [](const auto& h) {
                                       return strcasecmp(h.first.c_str(), "Content-Length") == 0;
                                     }),
                      first.headers.end());
  first.headers.emplace_back("Content-Length", std::to_string(body->size()));
  return propertiesFromResponse(first, props);
}

}  // namespace bf::azure

// Parallel ranged download into a file and block upload from a stream.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "src/errors/store_errors.h"
#include "src/errors/system_errors.h"
#include "src/platform/azure/azure_context.h"
#include "src/platform/azure/block_math.h"
#include "src/util/md5.h"
#include "src/util/ordered_md5.h"
#include "src/util/thread_start.h"

namespace bf::azure {

namespace {

// Initial size of an upload block buffer.
constexpr size_t kFirstBufferSize = 64 * 1024;

// An upload block's bytes: allocated without being zeroed (every byte sent is read into it
// first), grown only by reserve.
class BlockBuffer {
 public:
  char* data() { return bytes_.get(); }
  size_t size() const { return size_; }
  // Makes the buffer hold at least n bytes, keeping its first keep bytes. Fails when the
  // memory is refused.
  Err reserve(size_t n, size_t keep) {
    if (size_ >= n) return nullptr;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[n]);
    if (!grown) return newError("no memory for an upload block of " + std::to_string(n) + " bytes");
    if (keep > 0) std::memcpy(grown.get(), bytes_.get(), keep);
    bytes_ = std::move(grown);
    size_ = n;
    return nullptr;
  }

 private:
  std::unique_ptr<char[]> bytes_;
  size_t size_ = 0;
};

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

// Collects the first failure of a set of workers; later ones (often caused by the first) are
// dropped.
class FirstError {
 public:
  void set(Err e) {
    std::lock_guard<std::mutex> g(mu_);
    if (!err_) err_ = std::move(e);
    failed_ = true;
  }
  bool failed() const { return failed_.load(); }
  Err get() const {
    std::lock_guard<std::mutex> g(mu_);
    return err_;
  }

 private:
  mutable std::mutex mu_;
  Err err_;
  std::atomic<bool> failed_{false};
};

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

namespace {

// A Put Block answer that names the block's MD5 (Content-MD5) must name the one sent: a service
// that stored other bytes than it checked is caught before they are committed.
Err checkAnsweredMd5(const HttpResponse& resp, const std::string& sent, const std::string& what) {
  if (sent.empty()) return nullptr;
  const std::optional<std::string> answered = resp.header("Content-MD5");
  if (!answered || *answered == sent) return nullptr;
  return std::make_shared<ContentMismatchError>(what + ": the service's Content-MD5 " + *answered +
                                                " is not the MD5 of the bytes sent, " + sent);
}

}  // namespace

UploadReader AzureContext::fileReader(int fd) {
  return [fd](char* buf, size_t cap, size_t* got) -> Err {
    while (true) {
      ssize_t n = ::read(fd, buf, cap);
      if (n >= 0) {
        *got = static_cast<size_t>(n);
        return nullptr;
      }
      if (errno != EINTR) return std::make_shared<SyscallError>("read", errno);
    }
  };
}

UploadReader AzureContext::stringReader(std::string data) {
  auto src = std::make_shared<std::string>(std::move(data));
  auto pos = std::make_shared<size_t>(0);
  return [src, pos](char* buf, size_t cap, size_t* got) -> Err {
    size_t n = std::min(cap, src->size() - *pos);
    std::memcpy(buf, src->data() + *pos, n);
    *pos += n;
    *got = n;
    return nullptr;
  };
}

Err AzureContext::uploadStream(const std::string& container, const std::string& blob,
                               const UploadReader& reader, const UploadOptions& opts,
                               std::string* etag) const {
  const int64_t blockSize = opts.blockSize > 0 ? opts.blockSize : kDefaultBlockSize;
  const size_t maxInFlight = static_cast<size_t>(blocksInFlight(opts.maxInFlight, blockSize));
  const std::string path = blobPath(url_, container, blob);

  // The commit carries the metadata; unusable metadata is refused before any block is sent.
  Call commit;
  commit.method = "PUT";
  commit.path = path;
  commit.query.emplace_back("comp", "blocklist");
  commit.hasBody = true;
  commit.headers.emplace_back("Content-Type", "application/xml");
  if (Err e = metadataHeaders(opts.metadata, &commit.headers)) return e;

  // The reading thread fills one block buffer at a time and hands it to a sender; at most
  // maxInFlight blocks (read or being sent) exist at once. A sent block's buffer goes back to
  // `spare` for the next block, so a large upload allocates (and the kernel maps and zeroes)
  // maxInFlight buffers in all instead of one per block.
  struct Job {
    std::string id;
    BlockBuffer buf;
    size_t len = 0;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
  std::vector<BlockBuffer> spare;
  size_t inFlight = 0;
  bool noMoreJobs = false;
  FirstError failure;

  auto sender = [&] {
    while (true) {
      Job job;
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return !queue.empty() || noMoreJobs; });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      if (!failure.failed()) {
        Call c;
        c.method = "PUT";
        c.path = path;
        c.query.emplace_back("comp", "block");
        c.query.emplace_back("blockid", job.id);
        c.hasBody = true;
        c.body = std::string_view(job.buf.data(), job.len);
        c.abortIf = [&] { return failure.failed(); };
        std::string md5;
        if (opts.contentChecks) {
          md5 = md5Base64(md5Of(c.body));
          c.headers.emplace_back("Content-MD5", md5);
        }
        HttpResponse resp;
        if (Err e = execute(c, &resp)) {
          failure.set(std::move(e));
        } else if (Err e = checkAnsweredMd5(resp, md5, "Put Block " + job.id)) {
          failure.set(std::move(e));
        }
      }
      {
        std::lock_guard<std::mutex> g(mu);
        spare.push_back(std::move(job.buf));
        --inFlight;
      }
      cv.notify_all();
    }
  };

  std::vector<std::string> ids;
  Md5 whole;  // of the body in order, as the reader produces it
  {
    std::vector<std::jthread> senders;
    senders.reserve(maxInFlight);
    const size_t blockBytes = static_cast<size_t>(blockSize);
    for (int64_t index = 0;; ++index) {
      BlockBuffer buf;
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return inFlight < maxInFlight || failure.failed(); });
        if (failure.failed()) break;
        if (!spare.empty()) {
          buf = std::move(spare.back());
          spare.pop_back();
        }
      }
      if (cancelled()) {
        failure.set(std::make_shared<CancelledError>());
        break;
      }
      // The first block starts small, so that small bodies stay cheap, and grows to the block
      // size once; later blocks take a whole one (or a spare) at once.
      if (Err e =
              buf.reserve(index == 0 ? std::min(blockBytes, kFirstBufferSize) : blockBytes, 0)) {
        failure.set(std::move(e));
        break;
      }
      size_t filled = 0;
      bool eof = false;
      while (filled < blockBytes) {
        if (filled == buf.size()) {
          if (Err e = buf.reserve(blockBytes, filled)) {
            failure.set(std::move(e));
            break;
          }
        }
        size_t got = 0;
        if (Err e = reader(buf.data() + filled, buf.size() - filled, &got)) {
          failure.set(std::move(e));
          break;
        }
        if (got == 0) {
          eof = true;
          break;
        }
        filled += got;
      }
      if (failure.failed() || filled == 0) break;
      if (opts.contentChecks) whole.update(buf.data(), filled);
      if (index >= kMaxBlocksPerBlob) {
        failure.set(newError("upload of " + blob + " needs more than " +
                             std::to_string(kMaxBlocksPerBlob) + " blocks of " +
                             std::to_string(blockSize) + " bytes"));
        break;
      }
      ids.push_back(blockId(index));
      {
        std::lock_guard<std::mutex> g(mu);
        queue.push_back({ids.back(), std::move(buf), filled});
        ++inFlight;
        if (senders.size() < maxInFlight && senders.size() < inFlight) {
          // A refused start leaves the blocks to the senders already running; with none, the
          // upload fails (nothing would send the queued block).
          std::jthread t;
          if (Err e = startThread(&t, sender)) {
            if (senders.empty()) failure.set(std::move(e));
          } else {
            senders.push_back(std::move(t));
          }
        }
      }
      cv.notify_all();
      if (failure.failed()) break;
      if (eof) break;
    }
    {
      std::lock_guard<std::mutex> g(mu);
      noMoreJobs = true;
    }
    cv.notify_all();
  }  // senders joined here
  if (Err e = failure.get()) return e;

  std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?><BlockList>";
  for (const auto& id : ids) xml += "<Latest>" + id + "</Latest>";
  xml += "</BlockList>";
  commit.body = xml;
  if (opts.contentChecks) {
    commit.headers.emplace_back("Content-MD5", md5Base64(md5Of(xml)));
    commit.headers.emplace_back("x-ms-blob-content-md5", md5Base64(whole.finish()));
  }
  HttpResponse resp;
  if (Err e = execute(commit, &resp)) return e;
  if (etag) *etag = resp.header("ETag").value_or("");
  return nullptr;
}

}  // namespace bf::azure

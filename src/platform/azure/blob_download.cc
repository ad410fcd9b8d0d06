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
#include "src/platform/version_pin.h"
#include "src/util/md5.h"
#include "src/util/ordered_md5.h"
#include "src/util/thread_start.h"

namespace bf::azure {

namespace {

// The blob version an answer describes: its ETag and Last-Modified, and the blob's size (the
// total of a 206 answer's Content-Range, else the answer's length).
ObjectVersion versionOf(const HttpResponse& resp) {
  ObjectVersion v;
  v.etag = resp.header("ETag").value_or("");
  v.lastModified = resp.header("Last-Modified").value_or("");
  if (resp.status == 206) {
    auto cr = parseContentRange(resp.header("Content-Range").value_or(""));
    v.size = cr && cr->total ? *cr->total : -1;
    return v;
  }
  if (auto cl = resp.header("Content-Length")) {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (ec == std::errc() && p == cl->data() + cl->size() && n >= 0) v.size = n;
  }
  return v;
}

ObjectVersion versionOf(const BlobProperties& p) {
  ObjectVersion v;
  v.etag = p.etag;
  v.size = p.contentLength;
  v.lastModified = p.lastModified;
  return v;
}

// The headers of the first answer of a try (or of the properties answer it began with), taken
// once: every answer of the try is of the same version, so these describe all bytes written.
class FirstHeaders {
 public:
  void offer(const HeaderList& h) {
    std::lock_guard<std::mutex> g(mu_);
    if (set_) return;
    set_ = true;
    headers_ = h;
  }
  HeaderList get() const {
    std::lock_guard<std::mutex> g(mu_);
    return headers_;
  }

 private:
  mutable std::mutex mu_;
  bool set_ = false;
  HeaderList headers_;
};

// If-Match with the pinned ETag, once the pin has one.
void addPinCondition(const VersionPin& pin, HeaderList& h) {
  std::string etag = pin.etag();
  if (!etag.empty()) h.emplace_back("If-Match", std::move(etag));
}

// The headers of one try of a ranged Get Blob: count bytes from `from` on, the ask for the
// range's digest when ranges are checked, and the pin.
void addRangeRequest(HeaderList& h, int64_t from, int64_t count, bool rangeCheck,
                     const VersionPin& pin) {
  h.emplace_back("x-ms-range", rangeHeader({from, count}));
  if (rangeCheck) h.emplace_back("x-ms-range-get-content-md5", "true");
  addPinCondition(pin, h);
}

// The Content-Range of an answer that is a range beginning at `first` (206) and states the
// blob's size; none for any other answer.
std::optional<ContentRange> rangeAnswerFrom(const HttpResponse& resp, int64_t first) {
  std::optional<ContentRange> cr = parseContentRange(resp.header("Content-Range").value_or(""));
  if (resp.status != 206 || !cr || !cr->total || cr->first != first) return std::nullopt;
  return cr;
}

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
  // An answer of another version starts the transfer again from that version, its bytes
  // written over the earlier ones; so does a refused If-Match (the blob replaced), from whatever
  // version answers then.
  std::optional<ObjectVersion> start = opts.pinnedTo;
  for (int restarts = 0;; ++restarts) {
    res = DownloadResult{};
    VersionPin pin(start);
    Err e = downloadPinned(container, blob, fd, offset, count, opts, &pin, &res);
    if (!e || restarts >= kMaxVersionRestarts || opts.pinnedTo) return e;
    if (const auto* vc = findAs<VersionChangedError>(e)) {
      start = vc->answer();
    } else if (const auto* ae = findAs<AzureError>(e);
               ae && ae->httpStatus() == 412 && pin.pinned() && !pin.etag().empty()) {
      start.reset();
    } else {
      return e;
    }
    if (http_->debugEnabled()) {
      http_->debugText("* starting the download of " + blob + " again (" +
                       std::to_string(restarts + 1) + " of " + std::to_string(kMaxVersionRestarts) +
                       "): " + e->text() + "\n");
    }
  }
}

Err AzureContext::downloadPinned(const std::string& container, const std::string& blob, int fd,
                                 int64_t offset, int64_t count, const DownloadOptions& opts,
                                 VersionPin* pinPtr, DownloadResult* result) const {
  VersionPin& pin = *pinPtr;
  DownloadResult& res = *result;
  FirstHeaders firstHeaders;
  // The blob's own digest, for a whole download of a blob that has one.
  std::string blobMd5;
  if (count == 0) {
    // The properties answer is the first of the transfer: its length and version.
    BlobProperties props;
    if (Err e = getBlobProperties(container, blob, &props)) return e;
    if (Err e = pin.admit(versionOf(props))) return e;
    firstHeaders.offer(props.headers);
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
  // Whether the service sends the digest of a range: some range answers had one (rangeDigests),
  // or a range was answered without one on every try (rangeUnchecked). A service sends it for
  // every range or for none, so an answer without it from one that sends it is a damaged answer,
  // fetched again; and both together fail the transfer.
  std::atomic<bool> rangeDigests{false};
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
    int64_t crLast = 0;   // the last byte of the answer's Content-Range
    int64_t crTotal = 0;  // the blob's size it states
    HttpResponse resp;
    Call call;
    call.method = "GET";
    call.path = path;
    call.perTry = [&](HeaderList& h) {
      firstChunk = true;
      if (rangeCheck && got > 0) {
        total -= got;
        got = 0;
        *md5 = Md5();
      }
      addRangeRequest(h, r.offset + got, r.count - got, rangeCheck, pin);
    };
    call.abortIf = [&] { return failure.failed(); };
    call.sink = [&](const char* data, size_t n) -> Err {
      if (firstChunk) {
        // Checked before the first byte is written: the answer must be the asked range of the
        // pinned version, and state the blob's size ("*" as the total is refused: the total is
        // what tells a short body from the blob's end).
        firstChunk = false;
        const std::optional<ContentRange> cr = rangeAnswerFrom(resp, r.offset + got);
        if (!cr) {
          return refuse("unexpected answer " + std::to_string(resp.status) +
                        " with Content-Range \"" + resp.header("Content-Range").value_or("") +
                        "\"");
        }
        if (Err e = pin.admit(versionOf(resp))) return e;
        firstHeaders.offer(resp.headers);
        crLast = cr->last;
        crTotal = *cr->total;
        if (rangeCheck) *rangeMd5 = resp.header("Content-MD5").value_or("");
      }
      if (static_cast<int64_t>(n) > r.count - got ||
          static_cast<int64_t>(n) > crLast + 1 - (r.offset + got)) {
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
    if (Err e = execute(call, &resp)) return e;
    if (firstChunk) return refuse("empty answer");
    // The body must reach the end of the asked range, or the end of the blob.
    const int64_t want = std::min(r.offset + r.count, crTotal);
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
        // Fetched again, unless the service is known to send no range digest.
        mismatch = std::make_shared<ContentMismatchError>(
            "the answer for range " + std::to_string(r.offset) + "-" +
            std::to_string(r.offset + r.count - 1) + " has no Content-MD5");
        if (rangeUnchecked && !rangeDigests) return nullptr;
        if (attempt + 1 < tries) {
          total -= got;  // written again by the next try
          continue;
        }
        if (rangeDigests) return mismatch;
        rangeUnchecked = true;  // a service that computes no digest for ranges
        return nullptr;
      }
      rangeDigests = true;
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
      OrderedMd5 digest(Md5(), blocks.size(), static_cast<size_t>(std::max(1, opts.parallelism)),
                        static_cast<size_t>(std::max<int64_t>(blockSize, 0)));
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
    if (rangeCheck && rangeUnchecked && rangeDigests && !failure.failed()) {
      failure.set(std::make_shared<ContentMismatchError>(
          "the service sent the digests of some ranges and not of others"));
    }
    res.verified = rangeCheck && !rangeUnchecked && !failure.failed();
  }
  if (!opts.verify) {
    res.unverifiedWhy = "content checks are off";
  } else if (rangeUnchecked) {
    res.unverifiedWhy = "the service sent no digest of a range";
  }
  res.written = total.load();
  res.blobSize = pin.version().size;
  if (Err e = failure.get()) return e;
  if (beyondErr && (res.blobSize < 0 || res.blobSize > beyondEnd)) return beyondErr;
  res.rangeRefused = std::move(beyondErr);
  HttpResponse pinned;
  pinned.headers = firstHeaders.get();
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

Err AzureContext::downloadFirstRange(const std::string& container, const std::string& blob,
                                     int64_t count, bool verify, const FirstAnswer& decide,
                                     FirstRangeResult* out) const {
  *out = FirstRangeResult{};
  int fd = -1;  // the file decide names for the bytes
  if (count <= 0) return newError("first range of " + blob + ": no bytes asked for");
  // Bytes not wanted up to this many are read and dropped rather than the connection closed.
  constexpr int64_t kDropAtMost = 1 << 20;
  const bool rangeCheck = verify && count <= kMaxRangeMd5Bytes;
  const std::string path = blobPath(url_, container, blob);
  VersionPin pin;
  auto refuse = [&blob](const std::string& why) {
    return newError("first range of " + blob + ": " + why);
  };
  // The answer's headers as the blob's properties: its length the total of the Content-Range.
  auto decideOn = [&](const HttpResponse& resp, int64_t total) -> Err {
    HttpResponse whole;
    whole.headers = resp.headers;
    whole.headers.erase(std::remove_if(whole.headers.begin(), whole.headers.end(),
                                       [](const auto& h) {
                                         return strcasecmp(h.first.c_str(), "Content-Length") == 0;
                                       }),
                        whole.headers.end());
    whole.headers.emplace_back("Content-Length", std::to_string(total));
    if (Err e = propertiesFromResponse(whole, &out->blob)) return e;
    out->decided = true;
    return decide(out->blob, &out->use, &fd);
  };

  // A mismatch of the range's digest fetches the range again (pinned), as many tries as a
  // request has; decide has run on the first.
  const int tries = rangeCheck ? retry_.maxRetries + 1 : 1;
  Err mismatch;
  for (int attempt = 0; attempt < tries; ++attempt) {
    int64_t got = 0;
    int64_t limit = count;  // the asked range, cut to the blob's end by the answer
    bool firstChunk = true;
    bool abandoned = false;
    Md5 md5;
    HttpResponse resp;
    Call call;
    call.method = "GET";
    call.path = path;
    call.perTry = [&](HeaderList& h) {
      firstChunk = true;
      // The service's digest is that of the range asked: a checked range starts again.
      if (rangeCheck && got > 0) {
        got = 0;
        md5 = Md5();
      }
      addRangeRequest(h, got, count - got, rangeCheck, pin);
    };
    call.sink = [&](const char* data, size_t n) -> Err {
      if (firstChunk) {
        firstChunk = false;
        const std::optional<ContentRange> cr = rangeAnswerFrom(resp, got);
        if (!cr) {
          return refuse("unexpected answer " + std::to_string(resp.status) +
                        " with Content-Range \"" + resp.header("Content-Range").value_or("") +
                        "\"");
        }
        if (Err e = pin.admit(versionOf(resp))) return e;
        limit = std::min(count, *cr->total);
        if (!out->decided) {
          if (Err e = decideOn(resp, *cr->total)) return e;
        }
        if (out->use != FirstAnswerUse::kWrite && limit > kDropAtMost) {
          abandoned = true;
          return refuse("answer not wanted");
        }
        if (out->use == FirstAnswerUse::kKeep && got == 0) out->body.clear();
      }
      if (static_cast<int64_t>(n) > limit - got) return refuse("more bytes than requested");
      if (out->use == FirstAnswerUse::kWrite) {
        if (rangeCheck) md5.update(data, n);
        if (Err e = writeAllAt(fd, data, n, got)) return e;
      } else if (out->use == FirstAnswerUse::kKeep) {
        out->body.append(data, n);
      }
      got += static_cast<int64_t>(n);
      return nullptr;
    };
    Err e = execute(call, &resp);
    if (abandoned) return nullptr;
    if (const auto* ae = findAs<AzureError>(e); ae && ae->httpStatus() == 416 && !out->decided) {
      // No byte to give: an empty blob (or one that became empty). Its properties answer.
      BlobProperties props;
      if (Err pe = getBlobProperties(container, blob, &props)) return pe;
      if (props.contentLength != 0) return e;
      out->blob = std::move(props);
      out->decided = true;
      out->unverifiedWhy = "the blob is empty";
      out->kept = true;
      return decide(out->blob, &out->use, &fd);
    }
    if (e) return e;
    if (firstChunk) {
      // An answer without a body: a blob of no bytes that answered the range anyway.
      if (out->decided) return refuse("empty answer");
      out->kept = true;
      return decideOn(resp, 0);
    }
    if (got != limit) {
      return refuse("short body: " + std::to_string(got) + " of " + std::to_string(limit) +
                    " bytes");
    }
    out->written = out->use == FirstAnswerUse::kWrite ? got : 0;
    // Kept only when the range held the whole blob.
    out->kept = out->use == FirstAnswerUse::kKeep && got == out->blob.contentLength;
    if (out->use != FirstAnswerUse::kWrite || got == 0) return nullptr;
    if (!verify) {
      out->unverifiedWhy = "content checks are off";
      return nullptr;
    }
    const std::string expected = rangeCheck ? resp.header("Content-MD5").value_or("") : "";
    if (rangeCheck && expected.empty()) {
      // A damaged answer, fetched again, unless no try has one: a service that computes no
      // digest for ranges.
      if (attempt + 1 < tries) continue;
      out->noRangeDigest = true;
      out->unverifiedWhy = "the service sent no digest of a range";
      return nullptr;
    }
    if (expected.empty()) {
      out->unverifiedWhy = "the range is larger than the service computes digests for";
      return nullptr;
    }
    const std::string received = md5Base64(md5.finish());
    if (received == expected) {
      out->verified = true;
      return nullptr;
    }
    mismatch =
        ContentMismatchError::received("range 0-" + std::to_string(limit - 1), expected, received);
  }
  return mismatch;
}

Err AzureContext::downloadBlob(const std::string& container, const std::string& blob,
                               std::string* body, BlobProperties* props) const {
  body->clear();
  // Every answer (the first and those of resumed tries) must be of one version.
  VersionPin pin;
  bool firstChunk = true;
  HttpResponse resp;
  HttpResponse first;
  Call call;
  call.method = "GET";
  call.path = blobPath(url_, container, blob);
  call.perTry = [&](HeaderList& h) {
    firstChunk = true;
    if (body->empty()) return;
    // A resumed try asks for the rest of the version already begun.
    h.emplace_back("x-ms-range", "bytes=" + std::to_string(body->size()) + "-");
    addPinCondition(pin, h);
  };
  call.sink = [&](const char* data, size_t n) -> Err {
    if (firstChunk) {
      firstChunk = false;
      if (!body->empty()) {
        if (!rangeAnswerFrom(resp, static_cast<int64_t>(body->size()))) {
          return newError("download of " + blob + ": unexpected answer to a resumed request");
        }
      }
      if (Err e = pin.admit(versionOf(resp))) return e;
      if (body->empty()) first.headers = resp.headers;
    }
    body->append(data, n);
    return nullptr;
  };
  if (Err e = execute(call, &resp)) return e;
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

// Parallel ranged download into a file and block upload from a stream.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "src/errors/system_errors.h"
#include "src/platform/azure/azure_context.h"
#include "src/platform/azure/block_math.h"
#include "src/util/thread_start.h"

namespace bf::azure {

namespace {

// Initial size of an upload block buffer.
constexpr size_t kFirstBufferSize = 64 * 1024;

// Reads the first byte position of "bytes FIRST-LAST/TOTAL".
bool contentRangeStart(const std::string& v, int64_t* first) {
  static constexpr std::string_view kUnit = "bytes ";
  if (v.compare(0, kUnit.size(), kUnit) != 0) return false;
  const char* b = v.data() + kUnit.size();
  const char* e = v.data() + v.size();
  auto [p, ec] = std::from_chars(b, e, *first);
  return ec == std::errc() && p != b && p < e && *p == '-';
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
  if (written) *written = 0;
  if (offset < 0) return newError("download offset is negative");
  if (count == 0) {
    BlobProperties props;
    if (Err e = getBlobProperties(container, blob, &props)) return e;
    count = resolveCount(offset, 0, props.contentLength);
  }
  const std::vector<ByteRange> blocks = splitRange(offset, count, opts.blockSize);
  if (blocks.empty()) return nullptr;

  const std::string path = blobPath(url_, container, blob);
  std::atomic<size_t> next{0};
  std::atomic<int64_t> total{0};
  FirstError failure;

  // One block: a ranged GET whose body is written at the block's own offset. A try that breaks
  // mid-body is resumed from the next missing byte, so every byte is written once.
  auto fetch = [&](const ByteRange& r) -> Err {
    int64_t got = 0;
    bool firstChunk = true;
    HttpResponse resp;
    Call c;
    c.method = "GET";
    c.path = path;
    c.perTry = [&](HeaderList& h) {
      firstChunk = true;
      h.emplace_back("x-ms-range", rangeHeader({r.offset + got, r.count - got}));
    };
    c.abortIf = [&] { return failure.failed(); };
    c.sink = [&](const char* data, size_t n) -> Err {
      if (firstChunk) {
        firstChunk = false;
        int64_t first = -1;
        std::string cr = resp.header("Content-Range").value_or("");
        if (resp.status != 206 || !contentRangeStart(cr, &first) || first != r.offset + got) {
          return newError("ranged download of " + blob + ": unexpected answer " +
                          std::to_string(resp.status) + " with Content-Range \"" + cr + "\"");
        }
      }
      if (static_cast<int64_t>(n) > r.count - got) {
        return newError("ranged download of " + blob + ": more bytes than requested");
      }
      if (Err e = writeAllAt(fd, data, n, r.offset + got)) return e;
      got += static_cast<int64_t>(n);
      total += static_cast<int64_t>(n);
      return nullptr;
    };
    return execute(c, &resp);
  };

  auto worker = [&] {
    while (!failure.failed()) {
      size_t i = next++;
      if (i >= blocks.size()) return;
      if (Err e = fetch(blocks[i])) failure.set(std::move(e));
    }
  };
  size_t nworkers =
      std::clamp<size_t>(opts.parallelism > 0 ? opts.parallelism : 1, 1, blocks.size());
  {
    // The calling thread is a worker too: a refused thread start leaves fewer blocks in flight.
    std::vector<std::jthread> threads;
    threads.reserve(nworkers - 1);
    for (size_t i = 1; i < nworkers; ++i) {
      std::jthread t;
      if (startThread(&t, worker)) break;
      threads.push_back(std::move(t));
    }
    worker();
  }
  if (written) *written = total.load();
  return failure.get();
}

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
                               const UploadReader& reader, const UploadOptions& opts) const {
  const int64_t blockSize = opts.blockSize > 0 ? opts.blockSize : kDefaultBlockSize;
  const size_t maxInFlight = static_cast<size_t>(std::max(1, opts.maxInFlight));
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
  // maxInFlight blocks (read or being sent) exist at once.
  struct Job {
    std::string id;
    std::string data;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;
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
        c.body = job.data;
        c.abortIf = [&] { return failure.failed(); };
        HttpResponse resp;
        if (Err e = execute(c, &resp)) failure.set(std::move(e));
      }
      job.data = std::string();  // release the buffer before taking the next block
      {
        std::lock_guard<std::mutex> g(mu);
        --inFlight;
      }
      cv.notify_all();
    }
  };

  std::vector<std::string> ids;
  {
    std::vector<std::jthread> senders;
    senders.reserve(maxInFlight);
    for (int64_t index = 0;; ++index) {
      {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return inFlight < maxInFlight || failure.failed(); });
        if (failure.failed()) break;
      }
      if (cancelled()) {
        failure.set(std::make_shared<CancelledError>());
        break;
      }
      // The buffer grows up to the block size as data comes, so small bodies stay cheap.
      const size_t blockBytes = static_cast<size_t>(blockSize);
      std::string buf(std::min(blockBytes, kFirstBufferSize), '\0');
      size_t filled = 0;
      bool eof = false;
      while (filled < blockBytes) {
        if (filled == buf.size()) buf.resize(std::min(blockBytes, buf.size() * 2));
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
      if (index >= kMaxBlocksPerBlob) {
        failure.set(newError("upload of " + blob + " needs more than " +
                             std::to_string(kMaxBlocksPerBlob) + " blocks of " +
                             std::to_string(blockSize) + " bytes"));
        break;
      }
      buf.resize(filled);
      ids.push_back(blockId(index));
      {
        std::lock_guard<std::mutex> g(mu);
        queue.push_back({ids.back(), std::move(buf)});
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
  HttpResponse resp;
  return execute(commit, &resp);
}

}  // namespace bf::azure

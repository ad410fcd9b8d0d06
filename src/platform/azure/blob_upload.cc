// Block upload of a blob from a stream: blocks read in order, sent in parallel, committed with
// the block list.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/errors/store_errors.h"
#include "src/errors/system_errors.h"
#include "src/platform/azure/azure_context.h"
#include "src/platform/azure/block_math.h"
#include "src/platform/azure/first_error.h"
#include "src/util/md5.h"
#include "src/util/thread_start.h"

namespace bf::azure {

namespace {

// This node's name, for the tag of its uploads' block names ("" when it cannot be read).
std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

// A number that two uploads of one process (or of two processes with the same id, one after the
// other) are very unlikely to share.
uint32_t randomNonce() {
  static std::atomic<uint32_t> counter{0};
  std::random_device rd;
  return rd() ^ (counter.fetch_add(1) * 2654435761u);
}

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
        Call call;
        call.method = "PUT";
        call.path = path;
        call.query.emplace_back("comp", "block");
        call.query.emplace_back("blockid", job.id);
        call.hasBody = true;
        call.body = std::string_view(job.buf.data(), job.len);
        call.abortIf = [&] { return failure.failed(); };
        std::string md5;
        if (opts.contentChecks) {
          md5 = md5Base64(md5Of(call.body));
          call.headers.emplace_back("Content-MD5", md5);
        }
        HttpResponse resp;
        if (Err e = execute(call, &resp)) {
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

  // Block names of this upload's own: only they are committed, never a block of another upload
  // of the blob (one that died with its blocks still on the wire included).
  const std::string tag = uploadTag(hostName(), ::getpid(), randomNonce());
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
      ids.push_back(blockId(tag, index));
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
  if (opts.beforeCommit) {
    if (Err e = opts.beforeCommit()) return e;
  }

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

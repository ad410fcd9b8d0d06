#include "src/frontend/request_server.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <thread>
#include <unordered_map>

#include "src/errors/system_errors.h"
#include "src/frontend/request_line.h"
#include "src/util/gofmt.h"
#include "src/util/thread_start.h"

namespace bf {
namespace {

constexpr int kMalformedStatus = 22;

void reportOnStderr(const std::string& line) {
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(2, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// Writes all of data to fd; returns 0 or an errno value.
int writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return 0;
}

// Reads lines of any length from a descriptor through a 4096-byte buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // Next line without its line feed; false at end of input (a last line without a line feed
  // is still returned once) or on a read error.
  bool next(std::string* line) {
    for (;;) {
      size_t nl = pending_.find('\n', scanned_);
      if (nl != std::string::npos) {
        line->assign(pending_, 0, nl);
        pending_.erase(0, nl + 1);
        scanned_ = 0;
        return true;
      }
      scanned_ = pending_.size();
      if (eof_) {
        if (pending_.empty()) return false;
        line->swap(pending_);
        pending_.clear();
        scanned_ = 0;
        return true;
      }
      char buf[4096];
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string pending_;
  size_t scanned_ = 0;
  bool eof_ = false;
};

// The request threads of one server. The reading thread starts them and joins them once they
// have reported their end; a finished thread reports under the lock of a record that it shares,
// so the record outlives every thread, also the ones left running after "quit".
class RequestThreads {
 public:
  RequestThreads() = default;
  RequestThreads(const RequestThreads&) = delete;
  RequestThreads& operator=(const RequestThreads&) = delete;
  ~RequestThreads() { detachAll(); }

  // Runs task on a new thread; returns the refusal (task not run) when none could be started.
  Err start(const std::function<void()>& task) {
    const uint64_t id = nextId_++;
    std::thread t;
    Err e = startThread(&t, [task, id, ended = ended_] {
      task();
      {
        std::lock_guard<std::mutex> lock(ended->mu);
        ended->ids.push_back(id);
      }
      ended->cv.notify_one();
    });
    if (e) return e;
    threads_.emplace(id, std::move(t));
    return nullptr;
  }

  // Joins the threads that have finished, so that finished threads do not pile up.
  void joinFinished() {
    std::vector<uint64_t> ids;
    {
      std::lock_guard<std::mutex> lock(ended_->mu);
      ids.swap(ended_->ids);
    }
    join(ids);
  }

  // Waits for every thread to finish.
  void joinAll() {
    while (!threads_.empty()) {
      std::vector<uint64_t> ids;
      {
        std::unique_lock<std::mutex> lock(ended_->mu);
        ended_->cv.wait(lock, [&] { return !ended_->ids.empty(); });
        ids.swap(ended_->ids);
      }
      join(ids);
    }
  }

  // Leaves the running threads to themselves (the process is about to end).
  void detachAll() {
    for (auto& [id, t] : threads_) t.detach();
    threads_.clear();
  }

 private:
  struct Ended {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<uint64_t> ids;  // threads whose task has returned, not joined yet
  };

  void join(const std::vector<uint64_t>& ids) {
    for (uint64_t id : ids) {
      auto it = threads_.find(id);
      if (it == threads_.end()) continue;
      it->second.join();
      threads_.erase(it);
    }
  }

  std::shared_ptr<Ended> ended_ = std::make_shared<Ended>();
  std::unordered_map<uint64_t, std::thread> threads_;  // used by the reading thread only
  uint64_t nextId_ = 0;
};

}  // namespace

void AnswerWriter::answer(const std::string& id, int status) {
  std::string line = id + ":" + std::to_string(status) + "\n";
  std::lock_guard<std::mutex> lock(mu_);
  if (int e = writeAll(fd_, line)) {
    reportOnStderr(Sprintf("Error in writing string: %v\n", SyscallError("write", e).text()));
  }
}

void processRequest(const std::vector<std::string>& words, AnswerWriter& writer,
                    const RequestRunner& run) {
  FileSlot slot;
  std::string id;
  int status = kMalformedStatus;
  if (words.size() >= 2) {
    id = words[0];
    std::vector<std::string> args(words.begin() + 1, words.end());
    status = run(id, args, &slot);
  }
  writer.answer(id, status);
  if (slot.file.valid() && slot.file.close() != 0) {
    reportOnStderr(
        Sprintf("Error closing the file: %v\n", PathError("close", slot.path, errno).text()));
  }
}

ServerEnd serveRequests(int inFd, std::shared_ptr<AnswerWriter> writer, RequestRunner run) {
  LineReader reader(inFd);
  RequestThreads threads;
  std::string raw;
  while (reader.next(&raw)) {
    threads.joinFinished();
    std::string_view line = trimSpace(raw);
    if (line == "quit") {
      threads.detachAll();
      return ServerEnd::kQuit;
    }
    ParsedRequestLine parsed = parseInputString(line);
    if (parsed.malformed) {
      // A line that cannot be split is answered at once and never run.
      writer->answer(parsed.words.empty() ? std::string() : parsed.words[0], kMalformedStatus);
      continue;
    }
    auto task = [words = std::move(parsed.words), writer, run] {
      processRequest(words, *writer, run);
    };
    if (Err e = threads.start(task)) {
      // No thread to be had: serve the request in the reading thread rather than drop it.
      reportOnStderr(Sprintf("Unable to start a request thread: %v\n", e));
      task();
    }
  }
  // The request stream has ended: answer what is still running before the process ends.
  threads.joinAll();
  return ServerEnd::kEndOfInput;
}

}  // namespace bf

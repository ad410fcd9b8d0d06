#include "src/frontend/request_server.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "src/errors/system_errors.h"
#include "src/frontend/request_line.h"
#include "src/frontend/request_server_workers.h"
#include "src/util/gofmt.h"
#include "src/util/write_all.h"

namespace bf {
namespace {

constexpr int kMalformedStatus = 22;

void reportOnStderr(const std::string& line) { (void)writeAll(STDERR_FILENO, line); }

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
  RequestWorkers workers{RequestWorkers::Limits{}};
  std::string raw;
  while (reader.next(&raw)) {
    workers.joinEnded();
    std::string_view line = trimSpace(raw);
    if (line == "quit") {
      workers.abandon();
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
    if (Err e = workers.run(task)) {
      // No thread to be had: serve the request in the reading thread rather than drop it.
      reportOnStderr(Sprintf("Unable to start a request thread: %v\n", e));
      task();
    }
  }
  // The request stream has ended: answer what is still running before the process ends.
  workers.finish();
  return ServerEnd::kEndOfInput;
}

}  // namespace bf

/*
 * Runs store client commands through long-lived node processes. A request is one line of JSON
 * followed by the raw bytes of standard input; the answer is one line with a status and two
 * lengths, followed by the output and error bytes. runStoreClient takes an idle server from a
 * static pool or starts one, lets call() carry a single exchange under a deadline, and returns the
 * server to the pool only when that exchange ended cleanly. After a failure the server has been
 * stopped and is dropped.
 */
#include "tests/integration/support/client_server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "tests/integration/support/child_process.h"

extern char** environ;

namespace bf::itest {
namespace {

using Clock = std::chrono::steady_clock;

// The variables the client reads; sent with every request so that it sees them as we do now.
constexpr const char* kStoreVars[] = {"BF_S3_ENDPOINT", "BF_S3_ACCESS_KEY", "BF_S3_SECRET_KEY",
                                      "BF_S3_REGION",   "BF_AZ_ENDPOINT",   "BF_AZ_ACCOUNT",
                                      "BF_AZ_KEY"};

void appendJsonString(std::string* out, std::string_view s) {
  *out += '"';
  // The bytes are taken as unsigned so that those of a UTF-8 sequence (0x80 and up) pass through
  // unchanged; as signed chars they would be negative and fall into the control character branch.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20) {
      char esc[8];
      snprintf(esc, sizeof esc, "\\u%04x", c);
      *out += esc;
    } else {
      *out += static_cast<char>(c);
    }
  }
  *out += '"';
}

std::string requestHeader(const std::vector<std::string>& args, size_t stdinSize) {
  std::string h = "{\"args\":[";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) h += ',';
    appendJsonString(&h, args[i]);
  }
  h += "],\"env\":{";
  bool first = true;
  for (const char* name : kStoreVars) {
    const char* v = std::getenv(name);
    // An unset variable is left out, while one set to the empty string is sent as "".
    if (v == nullptr) continue;
    if (!first) h += ',';
    first = false;
    appendJsonString(&h, name);
    h += ':';
    appendJsonString(&h, v);
  }
  h += '}';
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) {
    h += ",\"cwd\":";
    appendJsonString(&h, cwd);
  }
  h += ",\"stdin\":" + std::to_string(stdinSize) + "}\n";
  return h;
}

// "STATUS OUTBYTES ERRBYTES\n": false unless the line is whole and well formed.
bool parseAnswerHeader(std::string_view line, int* status, size_t* outLen, size_t* errLen) {
  unsigned long long o = 0, e = 0;
  int n = 0;
  const std::string text(line);
  // %n stores how many characters were consumed and does not count towards the 3 conversions. For
  // "0 12 5" it gives 6, the whole length; for "0 12 5x" it also gives 6, but the text has 7, so
  // the line is refused.
  if (sscanf(text.c_str(), "%d %llu %llu%n", status, &o, &e, &n) != 3) return false;
  if (static_cast<size_t>(n) != text.size()) return false;
  *outLen = static_cast<size_t>(o);
  *errLen = static_cast<size_t>(e);
  return true;
}

}  // namespace

std::unique_ptr<ClientServer> ClientServer::start(const std::string& script, std::string* why) {
  int req[2], ans[2];
  if (pipe2(req, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  // The child's ends, reqR and ansW, belong to this function alone. Once they are closed here, the
  // server's exit shows up as the end of the answers pipe.
  UniqueFd reqR(req[0]), reqW(req[1]);
  if (pipe2(ans, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  UniqueFd ansR(ans[0]), ansW(ans[1]);

  ChildSpec spec;
  spec.program = "node";
  spec.argv = {"node", script, "serve"};
  // Ours, less the CA bundle variable (the local stores are plain HTTP).
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "AWS_CA_BUNDLE=", 14) != 0) spec.env.push_back(*e);
  }
  // Anything the server prints by itself goes to our standard error, next to the test's output.
  spec.dups = {{reqR.get(), 0}, {2, 1}, {ansW.get(), 3}};
  pid_t pid = -1;
  if (const int rc = spawnChild(spec, &pid); rc != 0) {
    *why = std::string("cannot start node: ") + std::strerror(rc);
    return nullptr;
  }
  // A full pipe must not block write(), or call() could not watch its deadline while the server is
  // slow to read. The answers end stays blocking, as it is read only after poll() reports it.
  fcntl(reqW.get(), F_SETFL, O_NONBLOCK);
  return std::unique_ptr<ClientServer>(new ClientServer(pid, std::move(reqW), std::move(ansR)));
}

ClientServer::~ClientServer() { stop(false, nullptr); }

// The pipes are closed before the wait, since the end of its input is what tells the server to
// leave. Setting pid_ to -1 makes a second stop() harmless, which the destructor needs after a
// failed call().
void ClientServer::stop(bool killNow, RunOutput* out) {
  requests_.reset();
  answers_.reset();
  if (pid_ <= 0) return;
  int status = 0;
  // The end of its input ends it; a server that does not go within a few seconds is killed.
  if (killNow || !reapBy(pid_, Clock::now() + std::chrono::seconds(5), &status)) {
    status = killAndReap(pid_);
  }
  if (out != nullptr) setExit(status, out);
  pid_ = -1;
}

bool ClientServer::call(const std::vector<std::string>& args, const std::string& stdinData,
                        Clock::time_point deadline, RunOutput* out) {
  const std::string header = requestHeader(args, stdinData.size());
  size_t sent = 0;  // of header + stdinData
  const size_t toSend = header.size() + stdinData.size();
  std::string got;
  size_t headerEnd = std::string::npos, need = 0, outLen = 0, errLen = 0;
  int status = -1;

  // killNow is false where the server seems to be ending by itself, so that its own exit status
  // can be reported, and true where it may still be running. stop() fills in the status; the
  // reason goes in front of any error text.
  auto fail = [&](bool killNow, const std::string& what) {
    stop(killNow, out);
    out->err = "the store client's server " + what + "\n" + out->err;
    return false;
  };
  for (;;) {
    const auto now = Clock::now();
    if (now >= deadline) {
      out->timedOut = true;
      return fail(true, "ran past the time limit");
    }
    pollfd fds[2];
    int n = 0;
    fds[n++] = pollfd{answers_.get(), POLLIN, 0};
    if (sent < toSend) fds[n++] = pollfd{requests_.get(), POLLOUT, 0};
    // The cast rounds down, so the added 1 keeps a remainder below a millisecond from becoming a
    // zero timeout and a busy loop. After EINTR both revents are still 0 and the loop just starts
    // over.
    const long long left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (poll(fds, n, static_cast<int>(std::min<long long>(left, 1000))) < 0 && errno != EINTR) {
      return fail(true, std::string("cannot be polled: ") + std::strerror(errno));
    }
    if (n > 1 && fds[1].revents != 0) {
      // sent counts across header and stdinData as if they were joined: with a header of 50 bytes,
      // sent = 60 means that standard input continues at its byte 10.
      const std::string_view part = sent < header.size()
                                        ? std::string_view(header).substr(sent)
                                        : std::string_view(stdinData).substr(sent - header.size());
      const ssize_t w = write(requests_.get(), part.data(), part.size());
      if (w > 0) {
        sent += static_cast<size_t>(w);
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        return fail(false, std::string("stopped reading: ") + std::strerror(errno));
      }
    }
    if (fds[0].revents == 0) continue;
    char buf[65536];
    const ssize_t r = read(answers_.get(), buf, sizeof buf);
    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (r <= 0) return fail(false, "ended before it answered");
    got.append(buf, static_cast<size_t>(r));
    if (headerEnd == std::string::npos) {
      headerEnd = got.find('\n');
      if (headerEnd == std::string::npos) continue;
      if (!parseAnswerHeader(std::string_view(got).substr(0, headerEnd), &status, &outLen,
                             &errLen)) {
        return fail(true, "answered nonsense: " + got.substr(0, std::min<size_t>(headerEnd, 200)));
      }
      // For the line "0 12 5" headerEnd is 6, so need is 6 + 1 + 12 + 5 = 24: output is the 12
      // bytes from 7, errors the 5 bytes from 19.
      need = headerEnd + 1 + outLen + errLen;
    }
    if (got.size() < need) continue;
    // Extra bytes would be taken for the start of the next answer, and an unsent rest of the input
    // for the next request, so such a server cannot go back to the pool.
    if (got.size() > need || sent < toSend) return fail(true, "answered out of turn");
    out->status = status;
    out->signal = 0;
    out->out = got.substr(headerEnd + 1, outLen);
    out->err = got.substr(headerEnd + 1 + outLen, errLen);
    return true;
  }
}

RunOutput runStoreClient(const std::vector<std::string>& args, const std::string& stdinData,
                         std::chrono::milliseconds timeout) {
  // Idle servers; the pool's end (at exit) ends them.
  struct Pool {
    std::mutex mu;
    std::vector<std::unique_ptr<ClientServer>> idle;
  };
  static Pool pool;
  // Taken before a server is started, so a slow start uses up part of the command's time.
  const auto deadline = Clock::now() + timeout;
  std::unique_ptr<ClientServer> server;
  {
    std::lock_guard<std::mutex> g(pool.mu);
    if (!pool.idle.empty()) {
      server = std::move(pool.idle.back());
      pool.idle.pop_back();
    }
  }
  RunOutput result;
  if (server == nullptr) {
    server = ClientServer::start(storeEnv().clientScript, &result.err);
    if (server == nullptr) return result;
  }
  // The lock is held just to take or return a server, never during the exchange, so callers run
  // side by side.
  if (server->call(args, stdinData, deadline, &result)) {
    std::lock_guard<std::mutex> g(pool.mu);
    pool.idle.push_back(std::move(server));
  }
  return result;
}

}  // namespace bf::itest

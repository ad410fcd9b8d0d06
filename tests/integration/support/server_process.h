// A running `blobferry -daemon` for the tests, with pipes to its request and answer streams: the
// one-argument form (standard input and output) or the descriptor form (the streams as
// descriptors 5 and 6, and standard input a pipe of its own for key lines). The one way the
// integration tests run the request server; AnswerTally reads what its answer stream carried.
//
// The server is started like every other child of the tests (child_process.h): a process group
// of its own, the environment of RunOptions' form. The destructor ends the request stream, gives
// the server a few seconds to finish, kills it (with its process group) when it does not, and
// always reaps it.
//
// Owned by one test thread.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "src/util/unique_fd.h"

namespace bf::itest {

struct ServerOptions {
  // Variables set (or replaced) in the server's environment, on top of ours.
  std::vector<std::pair<std::string, std::string>> env{};
  std::vector<std::string> unsetEnv{};  // variables removed from its environment
  // The descriptor form: requests on descriptor 5, answers on 6, standard input for sendKeys().
  bool fdForm = false;
  // Standard error goes to this file (created or truncated); empty: to ours.
  std::string errPath{};
};

class Server {
 public:
  explicit Server(const ServerOptions& o = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Writes to the request stream.
  void send(const std::string& text);
  // Writes to the server's standard input (descriptor form only) and closes it.
  void sendKeys(const std::string& text);
  // Ends the request stream.
  void closeInput();

  // The next answer line (without its line feed), or "<timeout>" / "<eof>".
  std::string readAnswer(int timeoutMs = 30000);
  // Reads until the stream holds a whole answer line for every id (or the time runs out, or the
  // stream ends); returns everything read so far that readAnswer() had not taken.
  std::string readUntilAnswered(const std::vector<std::string>& ids, int timeoutMs = 60000);
  // Everything the answer stream carries until the server closes it (or the time runs out).
  std::string readToEnd(int timeoutMs = 120000);

  // Waits for the server to exit; returns its exit status (128+N for signal N), or -1 when it
  // does not end in time.
  int waitExit(int timeoutMs = 10000);

 private:
  static void writeAll(int fd, const std::string& text);
  // Reads what is there within the time; false on time-out or end of stream.
  bool fill(int timeoutMs);

  pid_t pid_ = -1;
  UniqueFd toServer_, keysToServer_, fromServer_;
  bool eof_ = false;
  std::string buffered_;
};

// One request line: the id and the words joined by blanks (no word may hold a blank).
std::string requestLine(const std::string& id, const std::vector<std::string>& words);

// Whether text holds the whole answer line "<id>:<status>\n" for id, at the start of a line.
bool hasAnswerFor(const std::string& text, const std::string& id);

// Answer lines ("<id>:<status>") counted by line; lines that are not answers are kept apart.
struct AnswerTally {
  std::map<std::string, int> count;     // whole answer line -> how often it came
  std::vector<std::string> notAnswers;  // lines of another form
  size_t lines = 0;

  explicit AnswerTally(const std::string& stream);
  // "<id>:<status>" with an identifier free of control bytes and colons, a decimal status.
  static bool isAnswer(const std::string& line);
};

}  // namespace bf::itest

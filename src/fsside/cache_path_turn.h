// Turns on a cache file's path within this process.
//
// Stamps reach a cache file through the entry-creation helper, which takes a path, and a
// -rename download puts a new file under that path. An upload that checks that its path still
// names the file it read and then has that file stamped holds the path's turn from the check
// through the stamp; a -rename download holds it for its rename. The stamp then lands on the
// file that was read, or the check sees the renamed file and nothing is stamped: in the request
// server, where both run at once, a stamp never names a version that a file renamed over the
// path in between does not hold.
//
// Paths are compared as cleaned text (cleanPath). Thread-safe; a turn is held by one thread and
// released when its object goes. A thread that holds a path's turn may take it again (a download
// that holds it around its writes and then stamps): the inner turn does not wait, and the path is
// free once the outermost one goes.
#pragma once

#include <string>

namespace bf {

class CachePathTurn {
 public:
  // Waits until no other thread holds a turn on path, then holds it.
  explicit CachePathTurn(const std::string& path);
  ~CachePathTurn();
  CachePathTurn(const CachePathTurn&) = delete;
  CachePathTurn& operator=(const CachePathTurn&) = delete;

 private:
  std::string key_;
};

}  // namespace bf

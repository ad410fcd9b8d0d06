// The file slot: a place for one open file. In server mode a download leaves the file it wrote
// open in the request's slot instead of closing it; the runner flushes it to stable storage and
// the server closes it after the answer line has been sent.
//
// Owned by the request task; used by one thread at a time.
#pragma once

#include <string>

#include "src/util/unique_fd.h"

namespace bf {

struct FileSlot {
  UniqueFd file;     // the open file, or invalid for none
  std::string path;  // its path, for log lines
};

}  // namespace bf

// Object types that both store clients and the operations of both stores use: user metadata,
// a body that can be read at any offset, a destination written at download offsets, and one
// object of a listing. Plain values (except the two interfaces); copy freely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "src/errors/error.h"
#include "src/util/timefmt.h"

namespace bf {

// User metadata: names without the store's header prefix ("x-amz-meta-", "x-ms-meta-"). Objects
// read from S3 carry the names in canonical header form ("Zel-Uid"); names sent are used as
// given.
using Metadata = std::map<std::string, std::string>;

// A body that can be read at any offset, so a failed request can be sent again. Implementations
// must allow concurrent ReadAt calls (the uploader sends several parts at once).
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads up to n bytes at off into buf; *got = 0 only at the end of the body.
  virtual Err ReadAt(char* buf, size_t n, int64_t off, size_t* got) = 0;
};

// The destination of a download: bytes are handed over with the download offset they belong to.
// Implementations must accept concurrent calls from several download workers; within one part the
// calls come in ascending offset order, each byte once.
class PositionedWriter {
 public:
  virtual ~PositionedWriter() = default;
  virtual Err WriteAt(const char* data, size_t n, int64_t off) = 0;
};

struct ObjectOwner {
  std::string id, displayName;
};

struct ListedObject {
  std::string key;
  std::string lastModifiedText;
  std::optional<SysTime> lastModified;
  std::string etag;
  int64_t size = 0;
  std::string storageClass;
  std::optional<ObjectOwner> owner;
};

}  // namespace bf

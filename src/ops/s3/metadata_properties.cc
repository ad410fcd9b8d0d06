#include "src/ops/s3/metadata_properties.h"

#include <fcntl.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "src/errors/transfer_error.h"
#include "src/ops/common/metadata_entry.h"
#include "src/ops/s3/stamping.h"
#include "src/platform/s3/managed_download.h"
#include "src/platform/s3/s3_client.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

// The metadata object is read one part at a time with the downloader's usual part size.
constexpr int64_t kMetadataObjectPartSize = 5 * 1024 * 1024;

// Collects a managed download in memory.
class MemoryWriter : public PositionedWriter {
 public:
  Err WriteAt(const char* data, size_t n, int64_t off) override {
    std::lock_guard<std::mutex> lock(mu_);
    const size_t end = static_cast<size_t>(off) + n;
    if (buf_.size() < end) buf_.resize(end);
    std::memcpy(buf_.data() + off, data, n);
    return nullptr;
  }
  std::string take() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::move(buf_);
  }

 private:
  std::mutex mu_;
  std::string buf_;
};

// The whole body is the target; a body that breaks off fails the request rather than leaving a
// link to a truncated path. *info receives the answer, whose version the link is stamped with.
Err readLinkTarget(S3Connection& conn, const config& c, std::string* target, ObjectInfo* info) {
  GetObjectInput in;
  in.bucket = c.bucketName;
  in.key = c.objectName;
  Err e = conn.s3->getObject(
      in,
      [target](const char* data, size_t n) -> Err {
        target->append(data, n);
        return nullptr;
      },
      info);
  if (e) return storeError(e, "Error in getting symlink target");
  return nullptr;
}

// The content of the object's metadata object; *missing when the store has none.
Err fetchMetadataObject(S3Connection& conn, const config& c, std::string* data, bool* missing) {
  *missing = false;
  GetObjectInput in;
  in.bucket = c.bucketName;
  in.key = meta::metadataObjectName(c.objectName);
  // No If-Modified-Since: the attributes are applied whenever the object's own data is, and a
  // metadata object that did not change since -m is just as needed as one that did.
  MemoryWriter w;
  int64_t written = 0;
  ManagedDownloader dl(conn.s3, {kMetadataObjectPartSize, 1});
  if (Err e = dl.download(&w, in, &written)) {
    if (IsObjNotFoundErr(e)) {
      *missing = true;
      return nullptr;
    }
    return storeError(e, Sprintf("could not download metadata object %v/%v", c.bucketName, in.key));
  }
  *data = w.take();
  return nullptr;
}

}  // namespace

EntryStore s3EntryStore(S3Connection& conn) {
  EntryStore s;
  s.metadataLine = "getobjmetats: metadata: %v : %v";
  s.tagforgeCmdLine = "getobjmetats: cmd: %v\n";
  s.noExtAttrsLine = "getobjmetats: no ext attrs found, skipping tagforge\n";
  s.propertiesHeader = "\tsetFileProperties:";
  s.timesSkippedLine = "setFileProperties: atime/mtime parsing error: %v / %v";
  s.attrsLine = "setFileAttrs aclOk %v xattrOk %v xattrBufOk %v";
  s.attrsFailure = "Unable to exec nodeforge to set ACL for file %v";
  // The link is stamped with the version whose content became its target.
  auto linkAnswer = std::make_shared<ObjectInfo>();
  s.readLinkTarget = [&conn, linkAnswer](const config& c, std::string* target) {
    return readLinkTarget(conn, c, target, linkAnswer.get());
  };
  s.stampLink = [linkAnswer](const config& c, const StampTarget& t) {
    return setETagAndFileTimeFrom(c, t, *linkAnswer);
  };
  s.fetchMetadataObject = [&conn](const config& c, std::string* data, bool* missing) {
    return fetchMetadataObject(conn, c, data, missing);
  };
  return s;
}

Err setFileProperties(const config& c, S3Connection& conn, meta::MetadataMap& m) {
  return applyFileProperties(s3EntryStore(conn), c, m, AT_FDCWD);
}

Err setFileAttrs(const config& c, S3Connection& conn, meta::MetadataMap& m) {
  return applyFileAttrs(s3EntryStore(conn), c, m);
}

}  // namespace bf

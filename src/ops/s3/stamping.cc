#include "src/ops/s3/stamping.h"

#include <charconv>
#include <chrono>

#include "src/errors/transfer_error.h"
#include "src/fsside/helper_commands.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"
#include "src/platform/proc/run.h"
#include "src/platform/s3/etag_digest.h"
#include "src/request/operations.h"

namespace bf {

namespace {

// Segmented objects record their full size in metadata; it is only logged here.
void logSegmentedSize(const config& c, const ObjectInfo& info) {
  const ErrorLogInfo* log = c.elogInfo.get();
  auto it = info.metadata.find(meta::kCanonSize);
  if (it == info.metadata.end()) {
    Debuglog(log, "head: metadata: %v \n", nullptr);
  } else {
    Debuglog(log, "head: metadata: %v \n", it->second);
  }
  int64_t size = 0;
  if (it != info.metadata.end()) {
    const std::string& v = it->second;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), size);
    if (ec != std::errc() || end != v.data() + v.size()) {
      size = 0;
      Debuglog(log, "head: error converting size: %v", v);
    }
  }
  Debuglog(log, "head: contentLength: %v ", size);
}

}  // namespace

Err setETagAndFileTimeFrom(const config& c, const ObjectInfo& answer, const std::string& path) {
  if (!c.setetag) return nullptr;
  if (c.mode == "segmented") logSegmentedSize(c, answer);
  // An answer without Last-Modified stamps the zero time rather than failing the request.
  std::string timeText = stampTimeText(answer.lastModified.value_or(SysTime{}));
  if (Err e = nodeforgeSetETagAndFileTime(c, answer.etag, timeText, path)) {
    return brevError(e, "Unable to exec nodeforge");
  }
  Debuglog(c.elogInfo.get(), "setETagAndFileTime: completed: %v ", answer.etag);
  return nullptr;
}

Err setETagAndFileTime(const config& c, RequestConnection& conn, const std::string& path,
                       const std::string& expectedEtag) {
  if (!c.setetag) return nullptr;
  ObjectInfo info;
  if (Err e = conn.s3->headObject({c.bucketName, c.objectName}, &info)) {
    return storeError(e, Sprintf("Unable to head object %v", c.filePath));
  }
  if (!expectedEtag.empty() && !sameEtag(info.etag, expectedEtag)) {
    return storeError(nullptr, Sprintf("object %v was replaced (ETag %v, expected %v); the file "
                                       "is not stamped",
                                       c.objectName, info.etag, expectedEtag));
  }
  return setETagAndFileTimeFrom(c, info, path);
}

}  // namespace bf

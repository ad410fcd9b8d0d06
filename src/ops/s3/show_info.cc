#include "src/ops/s3/show_info.h"

#include <utility>

#include "src/fsside/metadata_schema.h"
#include "src/ops/common/show_info_report.h"
#include "src/platform/s3/s3_client.h"

namespace bf {

Err showInfo(const config& c, S3Connection& conn) {
  std::string key = c.objectName;
  std::string note;
  if (c.mode == "segmented") {
    key = meta::firstBlockName(c.objectName);
    note = "(file: " + c.filePath + " is mapped to object: " + key + ")";
  }
  auto fetch = [&](const std::string& k, ShowInfoObject* obj, std::string*) -> Err {
    ObjectInfo info;
    if (Err e = conn.s3->headObject({c.bucketName, k}, &info)) return e;
    obj->size = info.contentLength;
    obj->lastModified = info.lastModified.value_or(SysTime{});
    obj->metadata = std::move(info.metadata);
    return nullptr;
  };
  return showInfoReport(c, "showInfo", false, key, note, fetch);
}

}  // namespace bf

// The upload's pure decisions: part plan, ETag match, unchanged-metadata check.
#include <string_view>

#include "src/fsside/attr_collectors.h"
#include "src/log/errorlog.h"
#include "src/ops/s3/upload.h"
#include "src/ops/s3/upload_metadata.h"

namespace bf {
namespace {

constexpr int64_t kLargestPartS3 = 5368709120LL;      // 5 GiB
constexpr int64_t kLargestPartGcs = 5497558138880LL;  // 5 TiB
constexpr int64_t kGcsSinglePartThreshold = 5242880;  // 5 MiB

}  // namespace

// Settles the part count first, then the part size. A limit of zero or less becomes 1, which also
// keeps the division that follows from dividing by zero.
UploadPartPlan uploadPartPlan(int64_t size, int64_t maxUploadParts, int64_t partSizeKib, bool gcs) {
  UploadPartPlan p;
  p.maxParts = maxUploadParts > 0 ? maxUploadParts : 1;
  const int64_t largest = gcs ? kLargestPartGcs : kLargestPartS3;
  // Raises the part limit when the parts would exceed the largest size. An S3 file of 12 GiB with
  // a limit of 1 gives 12 / 5 + 1 = 3 parts.
  if (size / p.maxParts > largest) p.maxParts = size / largest + 1;
  p.partSize = partSizeKib * 1024;
  if (gcs && size > kGcsSinglePartThreshold) p.partSize = size;
  return p;
}

bool fileEtagMatch(const config& c, const std::string& objectEtag) {
  // The configured ETag may be a part of the object's, so abc matches a quoted "abc". The empty
  // check matters because find reports an empty string as present everywhere.
  bool match =
      !c.eTag.empty() && !objectEtag.empty() && objectEtag.find(c.eTag) != std::string::npos;
  Debuglog(c.elogInfo.get(), "fileEtagMatch: Config.eTag %v outputHead.ETag %v match %v\n", c.eTag,
           objectEtag, match);
  return match;
}

bool metadataMapsMatch(const config& c, meta::MetadataMap* fileMap, const Metadata& objectMeta,
                       const MatchSkips& skip, std::string_view who) {
  const ErrorLogInfo* log = c.elogInfo.get();
  const std::string resultLine = std::string(who) + ": match %v\n";
  if (getFileProperties(collectParamsOf(c), fileMap)) return false;
  for (const auto& [name, value] : *fileMap) {
    if (name == skip.first || name == skip.second) continue;
    std::string foundName;
    const std::string* objectValue = nullptr;
    for (const auto& [objName, objVal] : objectMeta) {
      // Only the object's name is lowered, so a file entry with capitals in its name would find no
      // partner.
      if (meta::lowerName(objName) == name) {
        foundName = meta::lowerName(objName);
        objectValue = &objVal;
        break;
      }
    }
    // An empty file value counts as a difference even when the object's value is empty too.
    if (value.empty() || objectValue == nullptr || *objectValue != value) {
      Debuglog(log, "\t key %v:%v same? %v\n", name, foundName, false);
      Debuglog(log, resultLine, false);
      return false;
    }
  }
  Debuglog(log, resultLine, true);
  return true;
}

bool fileMetaDataMatch(const config& c, meta::MetadataMap* fileMap, const Metadata& objectMeta) {
  return metadataMapsMatch(c, fileMap, objectMeta, {meta::kAtime, meta::kMtime},
                           "fileMetaDataMatch");
}

}  // namespace bf

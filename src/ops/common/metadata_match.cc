#include "src/ops/common/metadata_match.h"

#include "src/fsside/attr_collectors.h"
#include "src/log/errorlog.h"
#include "src/ops/common/collect_params.h"

namespace bf {

bool fileEtagMatch(const config& c, const std::string& objectEtag) {
  bool match =
      !c.eTag.empty() && !objectEtag.empty() && objectEtag.find(c.eTag) != std::string::npos;
  Debuglog(c.elogInfo.get(), "fileEtagMatch: Config.eTag %v outputHead.ETag %v match %v\n", c.eTag,
           objectEtag, match);
  return match;
}

bool metadataMapsMatch(const config& c, const struct stat& st, meta::MetadataMap* fileMap,
                       const Metadata& objectMeta, const MatchSkips& skip, std::string_view who) {
  const ErrorLogInfo* log = c.elogInfo.get();
  const std::string resultLine = std::string(who) + ": match %v\n";
  putFileProperties(collectParamsOf(c), st, fileMap);
  for (const auto& [name, value] : *fileMap) {
    if (name == skip.first || name == skip.second) continue;
    std::string foundName;
    const std::string* objectValue = nullptr;
    for (const auto& [objName, objVal] : objectMeta) {
      if (meta::lowerName(objName) == name) {
        foundName = meta::lowerName(objName);
        objectValue = &objVal;
        break;
      }
    }
    if (value.empty() || objectValue == nullptr || *objectValue != value) {
      Debuglog(log, "\t key %v:%v same? %v\n", name, foundName, false);
      Debuglog(log, resultLine, false);
      return false;
    }
  }
  Debuglog(log, resultLine, true);
  return true;
}

}  // namespace bf

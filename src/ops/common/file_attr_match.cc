#include "src/ops/common/file_attr_match.h"

#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "src/log/errorlog.h"

namespace bf {
namespace {

// Seconds since the epoch in RFC 3339 in the host's local zone: "Z" when the zone's offset at
// that instant is zero, else the numeric offset "+hh:mm" / "-hh:mm".
std::string localRFC3339(int64_t sec) {
  time_t t = static_cast<time_t>(sec);
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return "";
  char buf[64];
  snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  off = std::labs(off);
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return out + buf;
}

}  // namespace

bool fileAttrMatch(const config& c, SysTime localLastModified, const std::string& objectETag) {
  const ErrorLogInfo* log = c.elogInfo.get();
  bool match = false;
  if (!c.setetag) {
    std::string objTime = formatRFC3339UTC(localLastModified);
    if (!objTime.empty()) objTime.pop_back();  // the "Z"
    std::string fileTime = localRFC3339(c.fileTimeSec);
    bool tmatch = fileTime.find(objTime) != std::string::npos;
    bool ematch =
        c.eTag.find(objectETag) != std::string::npos || c.eTag.find("none") != std::string::npos;
    Debuglog(log,
             "fileAttrMatch: fileTimeSecStr %v lastModifiedTimeStr %v Config.eTag %v "
             "outputHead.ETag %v tmatch %v ematch %v\n",
             fileTime, objTime, c.eTag, objectETag, tmatch, ematch);
    match = tmatch && ematch;
  }
  Debuglog(log, "fileAttrMatch: match %v\n", match);
  return match;
}

}  // namespace bf

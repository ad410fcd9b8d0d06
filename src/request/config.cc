#include "src/request/config.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace bf {
namespace {

std::string ref(const void* p) {
  if (p == nullptr) return "<nil>";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%p", p);
  return buf;
}

std::string num(int64_t v) { return std::to_string(v); }
std::string num(uint64_t v) { return std::to_string(v); }
std::string flag(bool b) { return b ? "true" : "false"; }

// "2018-11-14 23:07:14.5 +0000 UTC": the time in UTC, fraction without trailing zeros.
std::string timeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    std::snprintf(buf, sizeof buf, ".%09" PRId64, frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + " +0000 UTC";
}

}  // namespace

std::string renderConfig(const config& c) {
  const std::vector<std::string> fields = {
      c.bucketName,
      c.endPoint,
      c.region,
      flag(c.ssl),
      flag(c.disableSSLVerify),
      flag(c.useVirtualHostBucket),
      ref(c.keyInfo.get()),  // never the keys themselves
      c.objectName,
      c.targetObjectName,
      c.filePath,
      num(c.pMode),
      num(c.dataOffset),
      num(c.dataLength),
      c.ifModifiedSinceStr,
      timeText(c.ifModifiedSince),
      num(c.operation),
      c.prefix,
      c.delimiter,
      flag(c.preferDirOverObj),
      flag(c.nodeforge),
      flag(c.acl),
      flag(c.prefetchMeta),
      flag(c.tagforge),
      flag(c.disableLargeAttr),
      flag(c.rename),
      flag(c.replace),
      flag(c.interactive),
      c.mode,
      c.blockUID,
      c.eTag,
      num(c.responseHeaderTimeout),
      flag(c.gcs),
      c.bprefix,
      flag(c.httpDebug),
      c.listFile,
      num(c.downloadThreads),
      flag(c.metadataOnly),
      num(c.partSizeKib),
      num(c.downloadConcurrency),
      num(c.maxUploadParts),
      num(c.parentInode),
      num(c.fileTimeSec),
      flag(c.setetag),
      num(c.fileInode),
      ref(c.elogInfo.get()),
      num(c.snapDirLen),
      num(c.mappedDirLen),
      num(c.maxKeys),
      c.fsetPath,
      num(c.objCount),
      num(c.uid),
      num(c.gid),
      num(c.perm),
      flag(c.failedList),
      num(c.maxRetries),
      flag(c.keyNameOnly),
      flag(c.az),
      num(c.fileSize),
      ref(c.cfile),
  };
  std::string out = "&{";
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ' ';
    out += fields[i];
  }
  return out + "}";
}

}  // namespace bf

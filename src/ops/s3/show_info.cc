#include "src/ops/s3/show_info.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <utility>

#include "src/errors/transfer_error.h"
#include "src/log/report_output.h"
#include "src/fsside/attr_collectors.h"
#include "src/fsside/helper_commands.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"
#include "src/ops/s3/stamping.h"
#include "src/ops/s3/upload_metadata.h"
#include "src/util/gofmt.h"
#include "src/util/pathname.h"

namespace bf {
namespace {

// The compared entries: a label and the metadata name in S3's canonical form.
constexpr std::array<std::pair<const char*, const char*>, 4> kComparedKeys = {{
    {"a1", meta::kCanonXattrBuf},
    {"a2", meta::kCanonGid},
    {"a3", meta::kCanonUid},
    {"a4", meta::kCanonMode},
}};

// The absolute form of the directory part of path, or "" when the working directory is unknown.
std::string absoluteDir(const std::string& path) {
  std::string dir = dirPart(path);
  if (!dir.empty() && dir.front() == '/') return cleanPath(dir);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) return {};
  return cleanPath(std::string(buf) + "/" + dir);
}

// Collects the file's attributes: the attribute buffer (or per-attribute form), then the file
// properties into the same map.
Err collectAttributes(const config& c, meta::MetadataMap* attrs,
                      std::optional<std::string>* largeBuffer) {
  const CollectParams p = collectParamsOf(c);
  if (Err e = getExtAttrs(p, attrs, largeBuffer)) return e;
  if (largeBuffer->has_value()) return nullptr;
  return getFileProperties(p, attrs);
}

std::string statText(const std::string& name, const struct stat& st) {
  return Sprintf("&{name:%v size:%v mode:%v modTime:%v ino:%v uid:%v gid:%v}", name, st.st_size,
                 symbolicMode(st.st_mode), meta::formatUtcTime(st.st_mtim.tv_sec), st.st_ino,
                 st.st_uid, st.st_gid);
}

// The object half of the report.
void reportObject(const config& c, const std::string& key, const std::string& note,
                  const ObjectInfo& info, std::string* out) {
  SysTime t = info.lastModified.value_or(SysTime{});
  *out += "showInfo: Object: \n";
  *out += Sprintf("\tName:\t %v \t%v\n\tBucket:\t %v\n\tSize:\t %v\n\tModTime: %v\n", key, note,
                  c.bucketName, info.contentLength, stampTimeText(t));
  *out += "\tMetadata:";
  if (info.metadata.empty()) {
    *out += " -\n";
    return;
  }
  *out += "\n";
  for (const auto& [name, value] : info.metadata) {
    *out += Sprintf("\t\t%v : %v\n", meta::lowerName(name), meta::loggableValue(name, value));
  }
}

// The file half of the report; the file's status has been read into st.
Err reportFile(const config& c, const struct stat& st, std::string* out) {
  meta::MetadataMap attrs;
  std::optional<std::string> largeBuffer;
  const CollectParams p = collectParamsOf(c);
  if (Err e = getExtAttrs(p, &attrs, &largeBuffer)) return e;
  if (Err e = getFileProperties(p, &attrs)) return e;
  *out += "showInfo: File: \n";
  *out += Sprintf(
      "\tName:\t %v\n\tPath:\t %v\n\tSize:\t %v\n\tInode:\t %v\n\tUid:\t %+v\n\tGid:\t %v\n"
      "\tMode:\t %v\n\tModTime: %v\n",
      baseName(c.filePath), absoluteDir(c.filePath), st.st_size, st.st_ino, st.st_uid, st.st_gid,
      symbolicMode(st.st_mode), meta::formatUtcTime(st.st_mtim.tv_sec));
  if (!attrs.empty()) {
    *out += "\tExtAttr:\n";
    for (const auto& [name, value] : attrs) {
      *out += Sprintf("\t\t%v : %v\n", name, meta::loggableValue(name, value));
    }
  }
  return nullptr;
}

}  // namespace

std::string symbolicMode(mode_t mode) {
  std::string s;
  const mode_t type = mode & S_IFMT;
  if (type == S_IFDIR) s += 'd';
  if (type == S_IFLNK) s += 'L';
  if (type == S_IFBLK || type == S_IFCHR) s += 'D';
  if (type == S_IFIFO) s += 'p';
  if (type == S_IFSOCK) s += 'S';
  if (mode & S_ISUID) s += 'u';
  if (mode & S_ISGID) s += 'g';
  if (type == S_IFCHR) s += 'c';
  if (mode & S_ISVTX) s += 't';
  if (s.empty()) s = "-";
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (0400u >> i)) ? kRwx[i] : '-';
  return s;
}

Err showInfo(config& c, RequestConnection& conn) {
  const ErrorLogInfo* log = c.elogInfo.get();
  Debuglog(log, "showInfo: Enter: ...");

  meta::MetadataMap fileAttrs;
  std::optional<std::string> largeBuffer;
  if (Err e = collectAttributes(c, &fileAttrs, &largeBuffer)) return e;
  if (largeBuffer) return nullptr;  // a large attribute buffer: no report

  std::string key = c.objectName;
  std::string note;
  if (c.mode == "segmented") {
    key = meta::firstBlockName(c.objectName);
    note = "(file: " + c.filePath + " is mapped to object: " + key + ")";
  }
  ObjectInfo info;
  if (Err e = conn.s3->headObject({c.bucketName, key}, &info)) {
    return storeError(e, Sprintf("Unable to head object %v", key));
  }

  // The whole report is one block; what was gathered before a failure is still written.
  std::string out;
  for (const auto& [label, name] : kComparedKeys) {
    auto o = info.metadata.find(name);
    auto f = fileAttrs.find(meta::lowerName(name));
    bool same = o != info.metadata.end() && !o->second.empty() && f != fileAttrs.end() &&
                f->second == o->second;
    out += Sprintf(same ? "\t key %v:%v is the same\n" : "\t key %v:%v is NOT the same\n", label,
                   name);
  }
  if (!c.objectName.empty()) reportObject(c, key, note, info, &out);

  Err err;
  if (!c.filePath.empty()) {
    struct stat st {};
    if (::lstat(c.filePath.c_str(), &st) != 0) {
      out += Sprintf("showInfo: File %v does not exits\n", c.filePath);
    } else {
      err = reportFile(c, st, &out);
      if (!err) Debuglog(log, "showInfo: File Stat: %v\n", statText(baseName(c.filePath), st));
    }
  }
  writeReportBlock(out);
  return err;
}

}  // namespace bf

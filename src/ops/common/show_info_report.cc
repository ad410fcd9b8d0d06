#include "src/ops/common/show_info_report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <optional>
#include <utility>

#include "src/errors/transfer_error.h"
#include "src/fsside/attr_collectors.h"
#include "src/fsside/helper_commands.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"
#include "src/log/report_output.h"
#include "src/ops/common/collect_params.h"
#include "src/ops/common/stamp_time.h"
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
// properties into the same map. A symbolic link carries no ACL and no attributes of its own (the
// helper refuses to read them), so for a link only the properties are collected, as an upload
// does.
Err collectAttributes(const config& c, meta::MetadataMap* attrs,
                      std::optional<std::string>* largeBuffer) {
  const CollectParams p = collectParamsOf(c);
  struct stat st {};
  const bool link = ::lstat(c.filePath.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (!link) {
    if (Err e = getExtAttrs(p, attrs, largeBuffer)) return e;
  }
  if (largeBuffer->has_value()) return nullptr;
  return getFileProperties(p, attrs);
}

std::string statText(const std::string& name, const struct stat& st) {
  return Sprintf("&{name:%v size:%v mode:%v modTime:%v ino:%v uid:%v gid:%v}", name, st.st_size,
                 symbolicMode(st.st_mode), meta::formatUtcTime(st.st_mtim.tv_sec), st.st_ino,
                 st.st_uid, st.st_gid);
}

// The object half of the report.
void reportObject(const config& c, const char* who, const std::string& key, const std::string& note,
                  const ShowInfoObject& obj, std::string* out) {
  *out += Sprintf("%v: Object: \n", who);
  *out += Sprintf("\tName:\t %v \t%v\n\tBucket:\t %v\n\tSize:\t %v\n\tModTime: %v\n", key, note,
                  c.bucketName, obj.size, stampTimeText(obj.lastModified));
  *out += "\tMetadata:";
  if (obj.metadata.empty()) {
    *out += " -\n";
    return;
  }
  *out += "\n";
  for (const auto& [name, value] : obj.metadata) {
    *out += Sprintf("\t\t%v : %v\n", meta::lowerName(name), meta::loggableValue(name, value));
  }
}

// The file half of the report; the file's status has been read into st.
Err reportFile(const config& c, const char* who, const struct stat& st, std::string* out) {
  meta::MetadataMap attrs;
  std::optional<std::string> largeBuffer;
  if (Err e = collectAttributes(c, &attrs, &largeBuffer)) return e;
  *out += Sprintf("%v: File: \n", who);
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

Err showInfoReport(const config& c, const char* who, bool azure, const std::string& key,
                   const std::string& note, const ShowInfoFetch& fetch) {
  const ErrorLogInfo* log = c.elogInfo.get();
  Debuglog(log, "%v: Enter: ...", who);

  meta::MetadataMap fileAttrs;
  std::optional<std::string> largeBuffer;
  if (Err e = collectAttributes(c, &fileAttrs, &largeBuffer)) return e;
  if (largeBuffer) return nullptr;  // a large attribute buffer: no report

  // The whole report is one block; what was gathered before a failure is still written.
  std::string out;
  ShowInfoObject obj;
  if (Err e = fetch(key, &obj, &out)) {
    return storeError(e, Sprintf("Unable to head object %v", key));
  }

  for (const auto& [label, name] : kComparedKeys) {
    auto o = obj.metadata.find(name);
    // The collectors name attributes in the store's written form: "_" for "-" on Azure.
    const std::string fileKey =
        azure ? meta::azureName(meta::lowerName(name)) : meta::lowerName(name);
    auto f = fileAttrs.find(fileKey);
    if (azure && o != obj.metadata.end()) {
      out += Sprintf("%s %s\n", name, meta::loggableValue(name, o->second));
    }
    if (azure && f != fileAttrs.end()) {
      out += Sprintf("extAttrs %s %s\n", fileKey, meta::loggableValue(fileKey, f->second));
    }
    bool same = o != obj.metadata.end() && !o->second.empty() && f != fileAttrs.end() &&
                f->second == o->second;
    out += Sprintf(same ? "\t key %v:%v is the same\n" : "\t key %v:%v is NOT the same\n", label,
                   name);
  }
  if (!c.objectName.empty()) reportObject(c, who, key, note, obj, &out);

  Err err;
  if (!c.filePath.empty()) {
    struct stat st {};
    if (::lstat(c.filePath.c_str(), &st) != 0) {
      out += Sprintf("%v: File %v does not exits\n", who, c.filePath);
    } else {
      err = reportFile(c, who, st, &out);
      if (!err) {
        Debuglog(log, "%v: File Stat: %v\n", who, statText(baseName(c.filePath), st));
      }
    }
  }
  writeReportBlock(out);
  return err;
}

}  // namespace bf

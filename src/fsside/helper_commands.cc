#include "src/fsside/helper_commands.h"

#include <cctype>
#include <charconv>

#include "src/util/pathname.h"

namespace bf {
namespace {

void addQuery(const ErrorLogInfo* elog, Args& a) {
  if (elog != nullptr && elog->VerboseFlag) {
    a.push_back("-Q");
    a.push_back(elog->ReqIdStr);
  }
}

void addDirAndName(const std::string& filePath, Args& a) {
  a.push_back("-P");
  a.push_back(dirPart(filePath));
  a.push_back("-K");
  a.push_back(baseName(filePath));
}

}  // namespace

std::string dirPart(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

int64_t pathPrefixLength(std::string_view filePath, std::string_view bprefix,
                         std::string_view objectName) {
  return static_cast<int64_t>(filePath.size()) + static_cast<int64_t>(bprefix.size()) -
         static_cast<int64_t>(objectName.size());
}

std::string commandLineText(const std::string& path, const Args& args) {
  std::string out = path;
  for (const auto& a : args) {
    out += ' ';
    out += a;
  }
  return out;
}

bool parseCachedBits(std::string_view out) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!out.empty() && isSpace(out.front())) out.remove_prefix(1);
  while (!out.empty() && isSpace(out.back())) out.remove_suffix(1);
  if (!out.empty() && out.front() == '+') out.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(out.data(), out.data() + out.size(), v);
  if (out.empty() || ec != std::errc() || end != out.data() + out.size()) return false;
  return (v & 1) != 0;
}

Args traceArgs(std::string_view line) { return {"-T", "\"" + std::string(line) + "\"\n"}; }

Args attrReadArgs(const ErrorLogInfo* elog, bool ownNamespaces, const std::string& path) {
  Args a;
  addQuery(elog, a);
  if (ownNamespaces) a.push_back("-X");
  a.insert(a.end(), {"-A", "-F", path});
  return a;
}

Args aclReadArgs(const std::string& path) { return {"-A", "-F", path}; }

Args aclWriteArgs(const ErrorLogInfo* elog, const std::string& path, const std::string& aclText) {
  Args a;
  addQuery(elog, a);
  a.insert(a.end(), {"-B", "-F", path, "-P", aclText});
  return a;
}

Args bufferWriteArgs(const ErrorLogInfo* elog, const std::string& path, size_t n) {
  Args a;
  addQuery(elog, a);
  a.insert(a.end(), {"-B", "-F", path, "-O", std::to_string(n)});
  return a;
}

Args fileEntryArgs(const ErrorLogInfo* elog, const FileEntrySpec& s) {
  Args a;
  addQuery(elog, a);
  if (s.symlink) a.push_back("-l");
  if (s.cached) a.push_back("-C");
  a.insert(a.end(), {"-s", std::to_string(s.size), "-I", std::to_string(s.parentInode), "-L",
                     std::to_string(s.prefixLength), "-E", s.etag, "-m", s.time});
  addDirAndName(s.filePath, a);
  return a;
}

Args attrEntryArgs(const ErrorLogInfo* elog, const AttrEntrySpec& s) {
  Args a;
  addQuery(elog, a);
  if (s.cached) a.push_back("-C");
  if (s.directory) a.push_back("-d");
  a.insert(a.end(), {"-s", std::to_string(s.size), "-I", std::to_string(s.parentInode), "-m",
                     s.time, "-L", std::to_string(s.prefixLength), "-E", s.etag});
  addDirAndName(s.filePath, a);
  return a;
}

Args dirEntryArgs(const ErrorLogInfo* elog, bool cachedHint, int64_t parentInode,
                  int64_t prefixLength, const std::string& filePath) {
  Args a;
  addQuery(elog, a);
  if (cachedHint) a.push_back("-H");
  a.insert(a.end(), {"-d", "-I", std::to_string(parentInode), "-L", std::to_string(prefixLength)});
  addDirAndName(filePath, a);
  return a;
}

Args symlinkEntryArgs(const ErrorLogInfo* elog, const std::string& target, int64_t parentInode,
                      int64_t prefixLength, const std::string& filePath) {
  Args a;
  addQuery(elog, a);
  a.insert(a.end(),
           {"-S", target, "-I", std::to_string(parentInode), "-L", std::to_string(prefixLength)});
  addDirAndName(filePath, a);
  return a;
}

Args stampArgs(const ErrorLogInfo* elog, const StampSpec& s) {
  Args a;
  addQuery(elog, a);
  if (s.snapDirLen != 0) {
    a.insert(a.end(), {"-R", std::to_string(s.snapDirLen), "-L", std::to_string(s.prefixLength)});
    if (s.mappedDirLen > 0) a.insert(a.end(), {"-M", std::to_string(s.mappedDirLen)});
  }
  if (s.downloadAll) a.push_back("-H");
  a.insert(a.end(), {"-G", "-m", s.time, "-E", s.etag});
  addDirAndName(s.filePath, a);
  return a;
}

Args lsxattrArgs(const std::string& path) { return {"lsxattr", path}; }

Args getxattrArgs(const std::string& path, const std::vector<std::string>& names) {
  Args a{"getxattr", path};
  a.insert(a.end(), names.begin(), names.end());
  return a;
}

Args setxattrArgs(const std::string& path,
                  const std::vector<std::pair<std::string, std::string>>& attrs) {
  Args a{"setxattr", path};
  for (const auto& [name, value] : attrs) {
    a.push_back(name);
    a.push_back(value);
  }
  return a;
}

}  // namespace bf

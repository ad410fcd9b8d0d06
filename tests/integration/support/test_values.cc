#include "tests/integration/support/test_values.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/integration/support/itest.h"

namespace bf::itest {

std::string patternBytes(size_t n, uint32_t seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

bool contains(const std::string& text, const std::string& what) {
  return text.find(what) != std::string::npos;
}

std::string recorded(const std::string& arg) {
  std::string out = "\"";
  for (char ch : arg) {
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "\"";
}

std::string stampedEtag(const std::string& path) {
  char buf[512];
  ssize_t n = ::lgetxattr(path.c_str(), "trusted.blobferry.etag", buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string nodeforgeLine(const std::vector<std::string>& args) {
  std::string line = "nodeforge";
  for (const auto& a : args) line += " " + recorded(a);
  return line + " stdin=0";
}

std::optional<std::string> lxattr(const std::string& path, const std::string& name) {
  std::string buf(65536, '\0');
  ssize_t n = ::lgetxattr(path.c_str(), name.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string attrBuffer(const std::string& path) {
  RunOutput r = runProgram(helpersDir() + "/nodeforge", {"-X", "-A", "-F", path});
  EXPECT_EQ(r.status, 0) << r.describe();
  while (!r.out.empty() && std::isspace(static_cast<unsigned char>(r.out.back()))) r.out.pop_back();
  return r.out;
}

std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_FALSE(ec) << dir << ": " << ec.message();
  std::sort(names.begin(), names.end());
  return names;
}

struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
  return st;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start) + "<no line feed>");
  return lines;
}

std::vector<std::string> fileLines(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string failedListOf(const std::string& out) {
  const std::string head = "Failed list file ";
  size_t at = out.find(head);
  if (at == std::string::npos) return "";
  size_t end = out.find(" was generated on the target node.\n", at);
  if (end == std::string::npos) return "";
  return out.substr(at + head.size(), end - at - head.size());
}

time_t utcSeconds(const std::string& text) {
  struct tm tm {};
  char tail[16] = {};
  // The date and time, then either "Z" or a fraction and "Z".
  const int n = std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%15s", &tm.tm_year, &tm.tm_mon,
                            &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec, tail);
  const std::string rest(tail);
  const bool fraction =
      rest.size() >= 3 && rest[0] == '.' && rest.back() == 'Z' &&
      std::all_of(rest.begin() + 1, rest.end() - 1, [](char ch) { return ch >= '0' && ch <= '9'; });
  if (n != 7 || (rest != "Z" && !fraction)) {
    ADD_FAILURE() << "not an RFC 3339 UTC time: " << text;
    return 0;
  }
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return timegm(&tm);
}

std::string hostNodeTag() {
  char host[256] = {};
  std::string tag;
  if (::gethostname(host, sizeof host - 1) == 0) {
    for (const char* p = host; *p != '\0' && *p != '.'; ++p) {
      tag += std::isalnum(static_cast<unsigned char>(*p)) || *p == '-' || *p == '_' ? *p : '_';
    }
  }
  return tag.empty() ? "node" : tag;
}

std::string utcText(time_t t) {
  struct tm tm {};
  if (gmtime_r(&t, &tm) == nullptr) return "<time out of range>";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string stampTimeAt(time_t t, long offset) { return utcText(t + offset); }

std::string utcStampTime(time_t t) { return stampTimeAt(t, 0); }

std::string localStampTime(time_t t) {
  struct tm tm {};
  if (localtime_r(&t, &tm) == nullptr) return "<time out of range>";
  return stampTimeAt(t, tm.tm_gmtoff);
}

}  // namespace bf::itest

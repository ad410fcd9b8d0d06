#include "tools/common/standin.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace standin {
namespace {

constexpr char kTrusted[] = "trusted.";

bool startsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

const char kHex[] = "0123456789abcdef";

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status fail(int status, std::string message) { return {status, std::move(message)}; }

Status sysFail(const std::string& what, int errnum) {
  return {errnum > 0 && errnum < 256 ? errnum : 1, what + ": " + std::strerror(errnum)};
}

int finish(const char* tool, const Status& s) {
  if (!s.message.empty()) {
    std::string line = std::string(tool) + ": " + s.message + "\n";
    writeAll(STDERR_FILENO, line);
  }
  return s.status;
}

std::string quoteArg(std::string_view arg) {
  std::string out = "\"";
  for (unsigned char c : arg) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c > 0x7e) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

void recordRun(const char* tool, int argc, char** argv, size_t stdinBytes) {
  const char* logPath = std::getenv("BLOBFERRY_HELPER_LOG");
  if (logPath == nullptr || *logPath == '\0') return;
  std::string line = tool;
  for (int i = 1; i < argc; ++i) line += " " + quoteArg(argv[i]);
  line += " stdin=" + std::to_string(stdinBytes) + "\n";
  int fd = ::open(logPath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    finish(tool, sysFail(std::string("cannot open run log ") + logPath, errno));
    return;
  }
  writeAll(fd, line);
  ::close(fd);
}

bool isOwnNamespace(std::string_view name) {
  return startsWith(name, "zel.") || startsWith(name, "zelobj.");
}

std::string storedAttrName(std::string_view name) {
  if (isOwnNamespace(name)) return std::string(kTrusted) + std::string(name);
  return std::string(name);
}

std::optional<std::string> listedAttrName(std::string_view stored) {
  if (startsWith(stored, kTrusted)) {
    std::string_view rest = stored.substr(sizeof(kTrusted) - 1);
    if (isOwnNamespace(rest)) return std::string(rest);
    return std::nullopt;
  }
  if (startsWith(stored, "system.")) return std::nullopt;
  return std::string(stored);
}

Status listAttrs(const std::string& path, std::vector<std::string>* stored) {
  stored->clear();
  std::string buf;
  for (;;) {
    ssize_t n = ::llistxattr(path.c_str(), nullptr, 0);
    if (n < 0) return sysFail("llistxattr " + path, errno);
    buf.assign(static_cast<size_t>(n), '\0');
    n = ::llistxattr(path.c_str(), buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) continue;  // grew in between
    if (n < 0) return sysFail("llistxattr " + path, errno);
    buf.resize(static_cast<size_t>(n));
    break;
  }
  size_t pos = 0;
  while (pos < buf.size()) {
    size_t end = buf.find('\0', pos);
    if (end == std::string::npos) end = buf.size();
    if (end > pos) stored->push_back(buf.substr(pos, end - pos));
    pos = end + 1;
  }
  return okStatus();
}

Status getAttr(const std::string& path, const std::string& stored,
               std::optional<std::string>* value) {
  value->reset();
  for (;;) {
    ssize_t n = ::lgetxattr(path.c_str(), stored.c_str(), nullptr, 0);
    if (n < 0 && errno == ENODATA) return okStatus();
    if (n < 0) return sysFail("lgetxattr " + path + " " + stored, errno);
    std::string buf(static_cast<size_t>(n), '\0');
    n = ::lgetxattr(path.c_str(), stored.c_str(), buf.data(), buf.size());
    if (n < 0 && errno == ERANGE) continue;
    if (n < 0 && errno == ENODATA) return okStatus();
    if (n < 0) return sysFail("lgetxattr " + path + " " + stored, errno);
    buf.resize(static_cast<size_t>(n));
    *value = std::move(buf);
    return okStatus();
  }
}

Status setAttr(const std::string& path, const std::string& stored, std::string_view value) {
  if (::lsetxattr(path.c_str(), stored.c_str(), value.data(), value.size(), 0) != 0) {
    return sysFail("lsetxattr " + path + " " + stored, errno);
  }
  return okStatus();
}

Status removeAttr(const std::string& path, const std::string& stored) {
  if (::lremovexattr(path.c_str(), stored.c_str()) != 0 && errno != ENODATA) {
    return sysFail("lremovexattr " + path + " " + stored, errno);
  }
  return okStatus();
}

namespace {

// The record's text: the ETag, then each name, each followed by a NUL byte.
struct TaggedRecord {
  std::string etag;
  std::vector<std::string> names;
};

std::vector<std::string> splitNul(std::string_view text) {
  std::vector<std::string> parts;
  while (!text.empty()) {
    size_t end = text.find('\0');
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(0, end));
    text.remove_prefix(end < text.size() ? end + 1 : end);
  }
  return parts;
}

Status currentEtag(const std::string& path, std::string* etag) {
  std::optional<std::string> v;
  if (Status s = getAttr(path, kEtagAttr, &v); !s.ok()) return s;
  *etag = v.value_or("");
  return okStatus();
}

// The record of the entry's current ETag; an absent or outdated record gives no names.
Status currentRecord(const std::string& path, TaggedRecord* r) {
  *r = TaggedRecord{};
  if (Status s = currentEtag(path, &r->etag); !s.ok()) return s;
  std::optional<std::string> text;
  if (Status s = getAttr(path, kTaggedAttr, &text); !s.ok()) return s;
  if (!text) return okStatus();
  std::vector<std::string> parts = splitNul(*text);
  if (parts.empty() || parts.front() != r->etag) return okStatus();
  r->names.assign(parts.begin() + 1, parts.end());
  return okStatus();
}

}  // namespace

Status noteTagged(const std::string& path, const std::vector<std::string>& names) {
  TaggedRecord r;
  if (Status s = currentRecord(path, &r); !s.ok()) return s;
  for (const auto& n : names) {
    if (std::find(r.names.begin(), r.names.end(), n) == r.names.end()) r.names.push_back(n);
  }
  std::string text = r.etag + '\0';
  for (const auto& n : r.names) text += n + '\0';
  return setAttr(path, kTaggedAttr, text);
}

Status taggedNames(const std::string& path, std::vector<std::string>* names) {
  TaggedRecord r;
  if (Status s = currentRecord(path, &r); !s.ok()) return s;
  *names = std::move(r.names);
  return okStatus();
}

Status forgetTagged(const std::string& path) { return removeAttr(path, kTaggedAttr); }

namespace {

// "0x" followed by a non-empty, even number of hex digits.
bool isHexToken(std::string_view t) {
  if (!startsWith(t, "0x") || t.size() < 4 || t.size() % 2 != 0) return false;
  for (size_t i = 2; i < t.size(); ++i) {
    if (hexValue(t[i]) < 0) return false;
  }
  return true;
}

std::string hexDecode(std::string_view t) {
  std::string out;
  for (size_t i = 2; i + 1 < t.size(); i += 2) {
    out += static_cast<char>(hexValue(t[i]) * 16 + hexValue(t[i + 1]));
  }
  return out;
}

// A value is printed in hex when it is not blank-free printable text, or when printing it as it
// is would read back as the hex form of another value. The recursion ends because the decoded
// text is shorter than the token.
bool needsHex(std::string_view value) {
  for (unsigned char c : value) {
    if (c <= 0x20 || c > 0x7e) return true;
  }
  return isHexToken(value) && needsHex(hexDecode(value));
}

}  // namespace

std::string encodeValueToken(std::string_view value) {
  if (!needsHex(value)) return std::string(value);
  std::string out = "0x";
  for (unsigned char c : value) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

std::string decodeValueToken(std::string_view token) {
  if (isHexToken(token)) {
    std::string decoded = hexDecode(token);
    if (needsHex(decoded)) return decoded;
  }
  return std::string(token);
}

std::string pctEncode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '_' || c == ':' || c == ',' || c == '+' || c == '-';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool pctDecode(std::string_view s, std::string* out) {
  out->clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      *out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return false;
    int hi = hexValue(s[i + 1]);
    int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return false;
    *out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool parseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s.front() == '-' || s.front() == '+') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *out = neg ? -v : v;
  return true;
}

namespace {

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar (a day past the
// month's end rolls over, as timegm does). Arithmetic instead of timegm, which loads the time
// zone file first: one file read less in every helper run.
int64_t daysSinceEpoch(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;                                    // [0, 399]
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
  return era * 146097 + doe - 719468;
}

}  // namespace

bool parseTime(std::string_view s, int64_t* sec, int64_t* nsec) {
  auto num = [&](size_t pos, size_t len, int* v) {
    if (pos + len > s.size()) return false;
    int r = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      r = r * 10 + (s[i] - '0');
    }
    *v = r;
    return true;
  };
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || !num(0, 4, &y) || s[4] != '-' || !num(5, 2, &mo) || s[7] != '-' ||
      !num(8, 2, &d) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &h) || s[13] != ':' ||
      !num(14, 2, &mi) || s[16] != ':' || !num(17, 2, &se)) {
    return false;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 59) return false;
  size_t pos = 19;
  int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) frac = frac * 10 + (s[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return false;
    for (int k = digits; k < 9; ++k) frac *= 10;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z') && pos + 1 == s.size()) {
    // UTC
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-') && pos + 6 == s.size()) {
    int oh, om;
    if (!num(pos + 1, 2, &oh) || s[pos + 3] != ':' || !num(pos + 4, 2, &om) || oh > 23 || om > 59) {
      return false;
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
  } else {
    return false;
  }
  *sec = daysSinceEpoch(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  *nsec = frac;
  return true;
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

}  // namespace standin

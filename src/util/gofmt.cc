#include "src/util/gofmt.h"

#include <cstdio>

#include "src/util/utf8.h"

namespace bf {
namespace {

// Printable in Go's sense, approximated: C0/C1 controls, DEL, soft hyphen, surrogates,
// private-use, format characters of the common blocks and noncharacters are not printable.
bool isPrintable(int32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void appendHex(std::string& out, const char* prefix, uint32_t v, int digits) {
  static const char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

std::string pad(std::string s, int width, bool left) {
  if (width <= 0 || static_cast<int>(s.size()) >= width) return s;
  std::string fill(width - s.size(), ' ');
  return left ? s + fill : fill + s;
}

std::string kindName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kText:
      return "string";
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kDouble:
      return "float64";
    case FmtArg::Kind::kError:
      return "*errors.errorString";
    case FmtArg::Kind::kNil:
      return "<nil>";
  }
  return "?";
}

std::string formatDouble(double d) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", d);
  return buf;
}

// The natural text form of a value (%v).
std::string natural(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kText:
      return a.textValue();
    case FmtArg::Kind::kInt:
      return std::to_string(a.intValue());
    case FmtArg::Kind::kUint:
      return std::to_string(a.uintValue());
    case FmtArg::Kind::kBool:
      return a.intValue() ? "true" : "false";
    case FmtArg::Kind::kDouble:
      return formatDouble(a.doubleValue());
    case FmtArg::Kind::kError:
      return a.errorValue()->text();
    case FmtArg::Kind::kNil:
      return "<nil>";
  }
  return "";
}

std::string badVerb(char verb, const FmtArg& a) {
  if (a.kind() == FmtArg::Kind::kNil) return std::string("%!") + verb + "(<nil>)";
  return std::string("%!") + verb + "(" + kindName(a) + "=" + natural(a) + ")";
}

std::string formatOne(char verb, const FmtArg& a) {
  switch (verb) {
    case 'v':
      return natural(a);
    case 'd':
      if (a.kind() == FmtArg::Kind::kInt) return std::to_string(a.intValue());
      if (a.kind() == FmtArg::Kind::kUint) return std::to_string(a.uintValue());
      return badVerb(verb, a);
    case 's':
      if (a.kind() == FmtArg::Kind::kText || a.kind() == FmtArg::Kind::kError) return natural(a);
      return badVerb(verb, a);
    case 'q':
      if (a.kind() == FmtArg::Kind::kText || a.kind() == FmtArg::Kind::kError)
        return goQuote(natural(a));
      return badVerb(verb, a);
    case 'w':
      if (a.kind() == FmtArg::Kind::kError) return natural(a);
      return std::string("%!w(") + kindName(a) + "=" + natural(a) + ")";
    default:
      return badVerb(verb, a);
  }
}

}  // namespace

std::string goQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      appendHex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
      i += 1;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x20 || r == 0x7F) {
          appendHex(out, "\\x", static_cast<uint32_t>(r), 2);
        } else if (r < 0x10000) {
          appendHex(out, "\\u", static_cast<uint32_t>(r), 4);
        } else {
          appendHex(out, "\\U", static_cast<uint32_t>(r), 8);
        }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string formatArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    ++i;
    bool left = false;
    while (i < format.size() && (format[i] == '-' || format[i] == '+' || format[i] == '#' ||
                                 format[i] == ' ' || format[i] == '0')) {
      if (format[i] == '-') left = true;
      ++i;
    }
    int width = 0;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      width = width * 10 + (format[i] - '0');
      ++i;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    out += pad(formatOne(verb, args[next++]), width, left);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += kindName(args[k]) + "=" + natural(args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace bf

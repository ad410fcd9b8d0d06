// Encoding, dates, headers and error conversion of the S3 wire format.
#include <strings.h>

#include <cstring>
#include <ctime>

#include "src/errors/store_errors.h"
#include "src/platform/http/http_error.h"
#include "src/platform/s3/s3_client.h"
#include "src/platform/s3/s3_xml.h"
#include "src/util/url_escape.h"

namespace bf {
namespace {

const char* statusText(int status) {
  switch (status) {
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 416:
      return "Requested Range Not Satisfiable";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool tokenChar(unsigned char c) {
  return c > 32 && c < 127 && !std::strchr("\"(),/:;<=>?@[\\]{}", c);
}

}  // namespace

std::string s3EscapePath(std::string_view key) { return urlEscape(key, true); }
std::string s3EscapeQuery(std::string_view value) { return urlEscape(value, false); }

std::string canonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!tokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

std::string formatHttpDate(SysTime t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

bool parseHttpDate(std::string_view text, SysTime* out) {
  std::tm tm{};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return false;
  std::time_t tt = timegm(&tm);
  if (tt == static_cast<std::time_t>(-1)) return false;
  *out = std::chrono::system_clock::from_time_t(tt);
  return true;
}

Err s3ErrorFromResponse(const HttpResponse& resp, const std::string& bucket,
                        const std::string& signedRegion) {
  S3Error::Fields f;
  f.httpStatus = resp.status;
  f.requestId = resp.header("x-amz-request-id").value_or("");
  f.bucket = bucket;
  f.signedRegion = signedRegion;
  // A HEAD answer has no body: the header is all that names the region there.
  f.bucketRegion = resp.header("x-amz-bucket-region").value_or("");
  XmlErrorDoc doc;
  if (!resp.body.empty() && parseErrorXml(resp.body, &doc) && !doc.code.empty()) {
    f.code = doc.code;
    f.message = doc.message;
    if (f.requestId.empty()) f.requestId = doc.requestId;
    if (f.bucketRegion.empty()) f.bucketRegion = doc.region;
  } else {
    // No error document (HEAD, 304, proxies): the status text, without spaces, is the code.
    std::string text = statusText(resp.status);
    if (text.empty()) text = "Status " + std::to_string(resp.status);
    for (char c : text) {
      if (c != ' ') f.code += c;
    }
    f.message = text;
  }
  return std::make_shared<S3Error>(f);
}

Err s3ErrorFromTransport(const Err& e) {
  if (!dynamic_cast<const HttpTransportError*>(e.get())) return e;
  S3Error::Fields f;
  f.code = "RequestError";
  f.message = "send request failed: " + e->text();
  f.cause = e;
  return std::make_shared<S3Error>(f);
}

void objectInfoFromHeaders(const HeaderList& headers, ObjectInfo* out) {
  out->headers = headers;
  static constexpr std::string_view kMeta = "x-amz-meta-";
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "Content-Length") == 0) {
      out->contentLength = std::strtoll(v.c_str(), nullptr, 10);
    } else if (strcasecmp(k.c_str(), "ETag") == 0) {
      out->etag = v;
    } else if (strcasecmp(k.c_str(), "Last-Modified") == 0) {
      out->lastModifiedText = v;
      SysTime t;
      if (parseHttpDate(v, &t)) out->lastModified = t;
    } else if (strcasecmp(k.c_str(), "Content-Type") == 0) {
      out->contentType = v;
    } else if (strcasecmp(k.c_str(), "Content-Range") == 0) {
      out->contentRange = v;
    } else if (strcasecmp(k.c_str(), "x-amz-version-id") == 0) {
      out->versionId = v;
    } else if (k.size() > kMeta.size() && strncasecmp(k.c_str(), kMeta.data(), kMeta.size()) == 0) {
      std::string name = canonicalHeaderKey(k).substr(kMeta.size());
      out->metadata.emplace(name, v);  // first value wins
    }
  }
}

}  // namespace bf

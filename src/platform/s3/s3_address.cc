#include "src/platform/s3/s3_address.h"

#include "src/errors/store_errors.h"
#include "src/util/url_escape.h"

namespace bf {
namespace {

bool lowerOrDigit(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool pathSafe(std::string_view bucket) {
  bool dotsOnly = true;
  for (unsigned char c : bucket) {
    const bool ok = lowerOrDigit(c) || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' || c == '_';
    if (!ok) return false;
    if (c != '.') dotsOnly = false;
  }
  return !dotsOnly;
}

bool hostSafe(std::string_view bucket) {
  size_t start = 0;
  while (true) {
    size_t dot = bucket.find('.', start);
    std::string_view label =
        bucket.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (unsigned char c : label) {
      if (!lowerOrDigit(c) && c != '-') return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

Err refused(std::string_view bucket, const char* where) {
  S3Error::Fields f;
  f.code = "InvalidBucketName";
  f.message = "the bucket name " + urlEscape(bucket, false) + " cannot be used in the " + where;
  return std::make_shared<S3Error>(f);
}

}  // namespace

Err s3RequestTarget(const S3Endpoint& ep, std::string_view bucket, std::string_view key,
                    std::string* host, std::string* path) {
  if (bucket.empty()) {
    *host = ep.hostPort;
    *path = ep.basePath + "/";
    return nullptr;
  }
  if (ep.virtualHosted) {
    if (!hostSafe(bucket)) return refused(bucket, "host name");
    *host = std::string(bucket) + "." + ep.hostPort;
    *path = ep.basePath + "/" + urlEscape(key, true);
    return nullptr;
  }
  if (!pathSafe(bucket)) return refused(bucket, "request path");
  *host = ep.hostPort;
  *path = ep.basePath + "/" + std::string(bucket);
  if (!key.empty()) *path += "/" + urlEscape(key, true);
  return nullptr;
}

}  // namespace bf

#include "src/frontend/bucket_name.h"

#include <cstdio>

namespace bf {
namespace {

// The rules, store by store:
//
// - S3, path-style: letters of both cases, digits, ".", "-" and "_", 3 to 255 characters,
//   beginning and ending with a letter or digit, not in the form of an IP address. Today's AWS
//   rules are stricter (lower case, at most 63), but buckets created under the older rules of
//   the first AWS region (upper case, "_", up to 255) still exist and are reached path-style,
//   and Ceph's gateway accepts such names when configured to; none of these characters can
//   leave the first path element.
// - S3 with the bucket in the host name: the current AWS rules, which make a set of DNS
//   labels: 3 to 63 characters, lower-case letters, digits, "-" and ".", every label between
//   dots non-empty and beginning and ending with a letter or digit, not an IP address.
// - Google Cloud Storage: lower-case letters, digits, "-", "_" and ".", beginning and ending
//   with a letter or digit, 3 to 63 characters, or up to 222 with dots when no part between
//   dots is longer than 63; not an IP address. In the host name, "_" and empty or "-"-edged
//   labels are refused as for S3.
// - Azure containers: 3 to 63 lower-case letters, digits and single hyphens, beginning and
//   ending with a letter or digit; and the service's own containers "$root", "$web" and
//   "$logs", which are real addressable containers (the "$" is escaped in the path).

constexpr size_t kMinLength = 3;

bool lowerOrDigit(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool letterOrDigit(unsigned char c) { return lowerOrDigit(c) || (c >= 'A' && c <= 'Z'); }

bool allowedChar(unsigned char c, BucketStore store) {
  switch (store) {
    case BucketStore::kS3:
      return letterOrDigit(c) || c == '.' || c == '-' || c == '_';
    case BucketStore::kS3Dns:
    case BucketStore::kGcsDns:
      return lowerOrDigit(c) || c == '.' || c == '-';
    case BucketStore::kGcs:
      return lowerOrDigit(c) || c == '.' || c == '-' || c == '_';
    case BucketStore::kAzure:
      return lowerOrDigit(c) || c == '-';
  }
  return false;
}

size_t maxLength(std::string_view name, BucketStore store) {
  switch (store) {
    case BucketStore::kS3:
      return 255;
    case BucketStore::kGcs:
    case BucketStore::kGcsDns:
      return name.find('.') == std::string_view::npos ? 63 : 222;
    default:
      return 63;
  }
}

std::string describeChar(unsigned char c) {
  char buf[32];
  if (c > ' ' && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "the character '%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "the byte 0x%02X", c);
  }
  return buf;
}

// Four groups of one to three digits separated by dots: "192.168.5.4".
bool ipv4Form(std::string_view name) {
  int groups = 0;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view g = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (g.empty() || g.size() > 3) return false;
    for (unsigned char c : g) {
      if (c < '0' || c > '9') return false;
    }
    ++groups;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return groups == 4;
}

// Problems of the parts between dots: empty parts and parts with "-" at an edge (host names),
// parts longer than 63 characters (Google's dotted names).
std::string labelProblem(std::string_view name, bool dnsLabels) {
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? dot : dot - start);
    if (dnsLabels) {
      if (label.empty()) return "has two dots in a row";
      if (label.front() == '-' || label.back() == '-') {
        return "has a part between dots that begins or ends with '-'";
      }
    }
    if (label.size() > 63) return "has a part between dots longer than 63 characters";
    if (dot == std::string_view::npos) return "";
    start = dot + 1;
  }
}

}  // namespace

BucketStore bucketStoreFor(bool az, bool gcs, bool dnsHost) {
  if (az) return BucketStore::kAzure;
  if (gcs) return dnsHost ? BucketStore::kGcsDns : BucketStore::kGcs;
  return dnsHost ? BucketStore::kS3Dns : BucketStore::kS3;
}

std::string bucketNameProblem(std::string_view name, BucketStore store) {
  if (store == BucketStore::kAzure && (name == "$root" || name == "$web" || name == "$logs")) {
    return "";
  }
  for (unsigned char c : name) {
    if (!allowedChar(c, store)) return "has " + describeChar(c);
  }
  if (name.size() < kMinLength) return "is shorter than 3 characters";
  const size_t max = maxLength(name, store);
  if (name.size() > max) return "is longer than " + std::to_string(max) + " characters";
  if (!letterOrDigit(name.front())) return "does not begin with a letter or digit";
  if (!letterOrDigit(name.back())) return "does not end with a letter or digit";
  switch (store) {
    case BucketStore::kAzure:
      if (name.find("--") != std::string_view::npos) return "has two hyphens in a row";
      return "";
    case BucketStore::kS3:
      break;
    case BucketStore::kGcs:
      if (std::string p = labelProblem(name, false); !p.empty()) return p;
      break;
    case BucketStore::kS3Dns:
    case BucketStore::kGcsDns:
      if (std::string p = labelProblem(name, true); !p.empty()) return p;
      break;
  }
  if (ipv4Form(name)) return "has the form of an IP address";
  return "";
}

}  // namespace bf

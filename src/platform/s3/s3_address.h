// Where an S3 request goes: the host and the encoded request path, built from the endpoint, the
// addressing style, the bucket and the key. The bucket is the one part of a request that a
// caller's text places outside the key: it must stay one path element, or one leading part of
// the host name, whatever it holds.
//
// Pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "src/errors/error.h"

namespace bf {

struct S3Endpoint {
  std::string hostPort;        // host[:port] of the endpoint
  std::string basePath;        // endpoint path without a trailing "/", often ""
  bool virtualHosted = false;  // bucket in the host name instead of the first path element
};

// Fills host and path (percent-encoded; "/" in the key stays a separator). An empty bucket
// addresses the service itself. A bucket that could leave its place is refused with the
// S3Error "InvalidBucketName" and nothing is filled: path-style, a byte other than letters,
// digits, ".", "-" and "_", or a name of dots only (a store may decode the path before it
// splits it, so escaping "/" alone would not keep it in the bucket); in the host name, anything
// but dot-separated labels of lower-case letters, digits and inner "-".
Err s3RequestTarget(const S3Endpoint& ep, std::string_view bucket, std::string_view key,
                    std::string* host, std::string* path);

}  // namespace bf

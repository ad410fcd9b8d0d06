// Addresses of the blob service: the parsed service URL, percent-encoding of path elements and
// query values, container and blob paths, and query strings. Pure functions and plain values;
// safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"

namespace bf::azure {

using QueryList = std::vector<std::pair<std::string, std::string>>;

// The storage account's blob service URL, e.g. "https://acct.blob.core.windows.net" or, for
// the emulator's path-style addressing, "http://127.0.0.1:10000/devstoreaccount1".
struct ServiceUrl {
  std::string scheme;     // "http" or "https"
  std::string authority;  // host[:port] as written
  std::string basePath;   // path without a trailing "/" ("" or "/devstoreaccount1")

  // Accepts scheme://authority[/path][/]; no query, fragment or user information. Errors name
  // what is wrong.
  static Err parse(std::string_view text, ServiceUrl* out);

  std::string origin() const { return scheme + "://" + authority; }
};

// Percent-encodes every byte except the unreserved characters A-Z a-z 0-9 - _ . ~ (and "/" when
// keepSlash), with upper-case hex digits.
std::string percentEncode(std::string_view s, bool keepSlash = false);

// Inverse of percentEncode for query values and names returned by the service; "+" stays "+".
// A "%" that starts no valid escape is kept.
std::string percentDecode(std::string_view s);

// The encoded request path of a container: basePath + "/" + container, the container encoded
// as one path element whatever it holds ("/" escaped; "." and ".." escaped as well).
std::string containerPath(const ServiceUrl& u, std::string_view container);

// The encoded request path of a blob: basePath + "/" + container + "/" + name. "/" in the name
// stays a path separator; a name element made only of dots ("." or "..") is encoded so that no
// HTTP stack removes it as a dot-segment.
std::string blobPath(const ServiceUrl& u, std::string_view container, std::string_view blob);

// "?n1=v1&n2=v2" with names and values percent-encoded, in the given order; "" for none.
std::string queryString(const QueryList& q);

}  // namespace bf::azure

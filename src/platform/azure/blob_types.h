// Plain value types of the blob service client: blob properties, listing pages and their
// entries. Copy freely; no sharing concerns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "src/platform/http/http_request.h"
#include "src/util/timefmt.h"

namespace bf::azure {

// User metadata: name -> value. Names as the service returns them, lower-cased.
using Metadata = std::map<std::string, std::string>;

// What Get Blob Properties answers.
struct BlobProperties {
  int64_t contentLength = 0;
  std::string lastModified;  // the Last-Modified header as sent ("Mon, 02 Jan 2006 15:04:05 GMT")
  SysTime lastModifiedTime{};
  std::string etag;  // the ETag header exactly as sent, quotes included
  std::string contentType;
  std::string blobType;    // x-ms-blob-type: BlockBlob, PageBlob, AppendBlob
  std::string copyStatus;  // x-ms-copy-status; empty when the blob was never a copy target
  Metadata metadata;
  HeaderList headers;  // every response header, for callers that need another one
};

// The answer to Start Copy.
struct CopyStart {
  std::string copyId;
  std::string copyStatus;  // "success" or "pending" (x-ms-copy-status)
  std::string etag;
};

struct ContainerItem {
  std::string name;
  std::string lastModified;
  std::string etag;
};

// One page of List Containers.
struct ContainerPage {
  std::vector<ContainerItem> containers;
  std::string nextMarker;  // empty on the last page; opaque otherwise
};

struct BlobItem {
  std::string name;
  int64_t contentLength = 0;
  std::string lastModified;  // as listed (RFC 1123 form)
  SysTime lastModifiedTime{};
  std::string etag;  // as listed
  std::string contentType;
  std::string blobType;
};

// One segment of a hierarchical List Blobs.
struct BlobPage {
  std::vector<BlobItem> blobs;
  std::vector<std::string> prefixes;  // BlobPrefix names, as returned
  std::string nextMarker;             // empty on the last segment; opaque otherwise
};

// Parses an HTTP date in the RFC 1123 form "Mon, 02 Jan 2006 15:04:05 GMT" (the form the
// service uses in headers and listings). False for any other text.
bool parseHttpDate(const std::string& text, SysTime* out);

// Formats t (whole seconds, UTC) in that form, independent of the locale.
std::string formatHttpDate(SysTime t);

}  // namespace bf::azure

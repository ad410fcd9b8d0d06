// The per-request configuration record. The request runner creates one for every request,
// parseCmdLine fills and checks it from the request's options, and from dispatch on it is
// read-only: the connection caches and operation routines take it as `const config&`, and a
// value that differs for one call (the byte range that goes on the wire, a bulk download entry's
// path and object, the file that a -rename download's metadata go to) travels as a parameter or
// in a record of its own made from this one.
//
// Ownership: the record shares its key record and its log settings (created by the request
// runner) through shared pointers; `cfile` points at the caller's file slot, which the caller
// owns, or is null in single-shot mode. A record belongs to one request and is used by one
// thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "src/log/errorlog.h"
#include "src/request/file_slot.h"

namespace bf {

// The request's credentials; for Azure the account name and the account key.
// Never logged or printed.
struct keyinfo {
  std::string accessKey;  // -a
  std::string secretKey;  // -s
  std::string sessToken;  // -K
};

// Fields in declaration order; the comment names the option that fills each one.
struct config {
  std::string bucketName;             // -b
  std::string endPoint;               // -e
  std::string region;                 // -r
  bool ssl = false;                   // -S (accepted, unused)
  bool disableSSLVerify = false;      // -t
  bool useVirtualHostBucket = false;  // -vhb
  std::shared_ptr<keyinfo> keyInfo;   // -a, -s, -K or the interactive key lines
  std::string objectName;             // -o (bucket prefix added after validation)
  std::string targetObjectName;       // -to (bucket prefix added when set)
  std::string filePath;               // -p
  int64_t pMode = 0;                  // -pmode
  int64_t dataOffset = 0;             // -offset
  int64_t dataLength = 0;             // -length (-1: to the end)
  std::string ifModifiedSinceStr;     // -m as given; empty when absent
  std::chrono::system_clock::time_point ifModifiedSince{};  // parsed -m; epoch when absent
  int64_t operation = 0;                   // operation number of the operation word
  std::string prefix;                      // -prefix
  std::string delimiter;                   // -delimiter
  bool preferDirOverObj = false;           // -D
  bool nodeforge = false;                  // -nodeforge
  bool acl = false;                        // -acl
  bool prefetchMeta = false;               // -P
  bool tagforge = false;                   // -tagforge
  bool disableLargeAttr = false;           // -disable-large-attr
  bool rename = false;                     // -rename
  bool replace = false;                    // no option; always false
  bool interactive = false;                // -interactive
  std::string mode;                        // -mode: "full" or "segmented"
  std::string blockUID;                    // -blockuid (accepted, unused)
  std::string eTag;                        // -E
  int64_t responseHeaderTimeout = 0;       // -rh-timeout, seconds
  bool gcs = false;                        // -gcs
  std::string bprefix;                     // -bprefix
  bool httpDebug = false;                  // -http-debug
  std::string listFile;                    // -list-file
  int64_t downloadThreads = 0;             // -download-threads
  bool metadataOnly = false;               // -metadata-only (the bulk download: no data)
  int64_t partSizeKib = 0;                 // -blocksize-kib
  int64_t downloadConcurrency = 0;         // -internal-download-concurrency
  int64_t maxUploadParts = 0;              // -max-upload-parts; derived when 0
  int64_t parentInode = 0;                 // -I
  int64_t fileTimeSec = 0;                 // -T
  bool setetag = false;                    // -setetag
  int64_t fileInode = 0;                   // -O
  std::shared_ptr<ErrorLogInfo> elogInfo;  // -l, -logfile, -v, -vm, -debugwriter, request id
  int64_t snapDirLen = 0;                  // -R
  int64_t mappedDirLen = 0;                // -M
  int64_t maxKeys = 0;                     // -max-keys and ZELCOS_MAXKEYS
  std::string fsetPath;                    // -fset-path
  uint64_t objCount = 0;                   // -obj-count
  int64_t uid = 0;                         // -uid
  int64_t gid = 0;                         // -gid
  int64_t perm = 0;                        // -perm
  bool failedList = false;                 // -failed-list
  int64_t maxRetries = 0;                  // no option; 3, set by the request runner
  bool keyNameOnly = false;                // no option; set by the bulk download
  bool az = false;                         // -az
  int64_t fileSize = 0;                    // -file-size
  FileSlot* cfile = nullptr;               // no option; the caller's file slot, or null
};

// The record as shown in the "Configuration: %v" debug line: every field in declaration order,
// "&{v1 v2 ...}". The key record and the log settings appear only as references (addresses),
// never with their contents.
std::string renderConfig(const config& c);

}  // namespace bf

#include "src/ops/s3/head.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>

#include "src/errors/exit_status.h"
#include "src/errors/system_errors.h"
#include "src/errors/transfer_error.h"
#include "src/fsside/helper_commands.h"
#include "src/fsside/metadata_schema.h"
#include "src/log/errorlog.h"
#include "src/ops/common/cache_entries.h"
#include "src/ops/common/dir_entries.h"
#include "src/ops/s3/segmented_size.h"
#include "src/ops/s3/stamping.h"
#include "src/platform/proc/run.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

enum class FieldKind { kText, kBool, kNumber, kTime, kMetadata, kSensitive };

struct PropertyField {
  const char* name;
  const char* header;  // response header it is read from (empty for Metadata)
  FieldKind kind;
};

// The fields of the properties text, in the order they are written.
constexpr PropertyField kPropertyFields[] = {
    {"AcceptRanges", "accept-ranges", FieldKind::kText},
    {"ArchiveStatus", "x-amz-archive-status", FieldKind::kText},
    {"BucketKeyEnabled", "x-amz-server-side-encryption-bucket-key-enabled", FieldKind::kBool},
    {"CacheControl", "Cache-Control", FieldKind::kText},
    {"ChecksumCRC32", "x-amz-checksum-crc32", FieldKind::kText},
    {"ChecksumCRC32C", "x-amz-checksum-crc32c", FieldKind::kText},
    {"ChecksumSHA1", "x-amz-checksum-sha1", FieldKind::kText},
    {"ChecksumSHA256", "x-amz-checksum-sha256", FieldKind::kText},
    {"ContentDisposition", "Content-Disposition", FieldKind::kText},
    {"ContentEncoding", "Content-Encoding", FieldKind::kText},
    {"ContentLanguage", "Content-Language", FieldKind::kText},
    {"ContentLength", "Content-Length", FieldKind::kNumber},
    {"ContentType", "Content-Type", FieldKind::kText},
    {"DeleteMarker", "x-amz-delete-marker", FieldKind::kBool},
    {"ETag", "ETag", FieldKind::kText},
    {"Expiration", "x-amz-expiration", FieldKind::kText},
    {"Expires", "Expires", FieldKind::kText},
    {"LastModified", "Last-Modified", FieldKind::kTime},
    {"Metadata", "", FieldKind::kMetadata},
    {"MissingMeta", "x-amz-missing-meta", FieldKind::kNumber},
    {"ObjectLockLegalHoldStatus", "x-amz-object-lock-legal-hold", FieldKind::kText},
    {"ObjectLockMode", "x-amz-object-lock-mode", FieldKind::kText},
    {"ObjectLockRetainUntilDate", "x-amz-object-lock-retain-until-date", FieldKind::kTime},
    {"PartsCount", "x-amz-mp-parts-count", FieldKind::kNumber},
    {"ReplicationStatus", "x-amz-replication-status", FieldKind::kText},
    {"RequestCharged", "x-amz-request-charged", FieldKind::kText},
    {"Restore", "x-amz-restore", FieldKind::kText},
    {"SSECustomerAlgorithm", "x-amz-server-side-encryption-customer-algorithm", FieldKind::kText},
    {"SSECustomerKeyMD5", "x-amz-server-side-encryption-customer-key-MD5", FieldKind::kText},
    {"SSEKMSKeyId", "x-amz-server-side-encryption-aws-kms-key-id", FieldKind::kSensitive},
    {"ServerSideEncryption", "x-amz-server-side-encryption", FieldKind::kText},
    {"StorageClass", "x-amz-storage-class", FieldKind::kText},
    {"VersionId", "x-amz-version-id", FieldKind::kText},
    {"WebsiteRedirectLocation", "x-amz-website-redirect-location", FieldKind::kText},
};

// Boolean header texts in the forms a Go boolean parse accepts.
std::optional<bool> parseBoolText(const std::string& v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") {
    return false;
  }
  return std::nullopt;
}

// The value of one field as written, or nothing when the answer lacks it (or carries a value
// of the wrong form, which is left out rather than guessed).
std::optional<std::string> fieldValue(const PropertyField& f, const ObjectInfo& info) {
  if (f.kind == FieldKind::kMetadata) {
    if (info.metadata.empty()) return std::nullopt;
    std::string out = "{\n";
    bool first = true;
    for (const auto& [name, value] : info.metadata) {
      if (!first) out += ",\n";
      first = false;
      out += "    " + name + ": " + goQuote(value);
    }
    return out + "\n  }";
  }
  std::optional<std::string> raw = findHeader(info.headers, f.header);
  if (!raw) return std::nullopt;
  switch (f.kind) {
    case FieldKind::kText:
      return goQuote(*raw);
    case FieldKind::kSensitive:
      return std::string("<sensitive>");
    case FieldKind::kBool: {
      std::optional<bool> b = parseBoolText(*raw);
      if (!b) return std::nullopt;
      return std::string(*b ? "true" : "false");
    }
    case FieldKind::kNumber: {
      bool ok = false;
      int64_t n = parseSignedDecimal(*raw, &ok);
      if (!ok) return std::nullopt;
      return std::to_string(n);
    }
    case FieldKind::kTime: {
      if (std::string(f.header) == "Last-Modified") {
        if (!info.lastModified) return std::nullopt;
        return propertiesTimeText(*info.lastModified);
      }
      SysTime t;
      if (!parseRFC3339(*raw, &t)) return std::nullopt;
      return propertiesTimeText(t);
    }
    case FieldKind::kMetadata:
      break;
  }
  return std::nullopt;
}

// The size of the entry of a segmented object: its "Zel-Size" entry, 0 when missing, what the
// parse gives when it is not a number (logged only).
int64_t segmentedSize(const config& c, const ObjectInfo& info) {
  const SegmentedSize s = readSegmentedSize(c.elogInfo.get(), "head", info);
  logSegmentedSize(c.elogInfo.get(), "head", s);
  return s.value;
}

Err createFileEntry(const config& c, const ObjectInfo& info) {
  int64_t size = 0;
  if (c.mode == "segmented") {
    size = segmentedSize(c, info);
  } else {
    // The helper needs the size; an answer without one cannot make a correct entry.
    if (info.contentLength < 0) {
      return storeError(nullptr, Sprintf("Unable to head objects %v", c.objectName));
    }
    size = info.contentLength;
  }
  // An answer without Last-Modified gets the zero time, as the stamping does.
  return headFileEntry(c, info.metadata.count(meta::kCanonSymlink) != 0, size, info.etag,
                       info.lastModified.value_or(SysTime{}));
}

// The text replaces the content of the file at -p, never of what a symbolic link there points to
// (a link fails with ELOOP). A regular file is overwritten in place and then cut to the length
// written, which leaves it exactly as truncating it on open would, also after a failed or short
// write. Rewriting a file of the same length so gives no blocks back to the file system and
// takes none again; on a file system mounted with discard, every truncation of a file with data
// waits for the device to discard its blocks.
Err writePropertiesFile(const config& c, const ObjectInfo& info) {
  int fd = ::open(c.filePath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) {
    return brevError(std::make_shared<PathError>("open", c.filePath, errno),
                     Sprintf("Unable to create or open file %v", c.filePath));
  }
  const std::string text = headPropertiesText(info);
  ssize_t n = ::write(fd, text.data(), text.size());
  int writeErrno = errno;
  // A device or pipe has no length to cut (and ignores truncation on open).
  struct stat st {};
  int truncErrno = 0;
  if (::fstat(fd, &st) != 0) {
    truncErrno = errno;
  } else if (S_ISREG(st.st_mode) && st.st_size != (n < 0 ? 0 : n) &&
             ::ftruncate(fd, n < 0 ? 0 : n) != 0) {
    // A file that already has the length written (a new file, or a rewrite of the same length)
    // is left as it is: the truncation would change nothing and costs a metadata update.
    truncErrno = errno;
  }
  if (::close(fd) != 0) {
    Errorlog(c.elogInfo.get(), "ignoring error on closing file: %v",
             Err(std::make_shared<PathError>("close", c.filePath, errno)));
  }
  if (n < 0) {
    return brevError(std::make_shared<PathError>("write", c.filePath, writeErrno),
                     Sprintf("Unable to write to file %v", c.filePath));
  }
  if (truncErrno != 0) {
    // The file could not be brought to its new length: the failure that truncating it on open
    // would have met.
    return brevError(std::make_shared<PathError>("truncate", c.filePath, truncErrno),
                     Sprintf("Unable to create or open file %v", c.filePath));
  }
  if (static_cast<size_t>(n) != text.size()) {
    // Without a wrapped error the exit status would be 0; a short write is a failure, so it
    // carries the status of an unclassified file-side failure.
    return brevError(nullptr,
                     Sprintf("Unable to write to perform full write to file %v", c.filePath),
                     kExitFileSide);
  }
  return nullptr;
}

}  // namespace

std::string propertiesTimeText(SysTime t) {
  using namespace std::chrono;
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  std::string base = formatRFC3339UTC(secs);  // "YYYY-MM-DDThh:mm:ssZ"
  std::string out = base.substr(0, 10) + " " + base.substr(11, 8);
  if (nanos != 0) {
    char frac[16];
    snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + " +0000 UTC";
}

std::string headPropertiesText(const ObjectInfo& info) {
  std::string out = "{\n";
  bool first = true;
  for (const PropertyField& f : kPropertyFields) {
    std::optional<std::string> v = fieldValue(f, info);
    if (!v) continue;
    if (!first) out += ",\n";
    first = false;
    out += std::string("  ") + f.name + ": " + *v;
  }
  return out + "\n}";
}

Err head(const config& c, S3Connection& conn) {
  std::string key = c.mode == "segmented" ? meta::firstBlockName(c.objectName) : c.objectName;
  ObjectInfo info;
  if (Err e = conn.s3->headObject({c.bucketName, key}, &info)) {
    return storeError(e, Sprintf("Unable to head objects %v", c.objectName));
  }
  if (c.nodeforge) return createFileEntry(c, info);
  return writePropertiesFile(c, info);
}

}  // namespace bf

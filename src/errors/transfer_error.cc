#include "src/errors/transfer_error.h"

#include "src/errors/exit_status.h"
#include "src/errors/store_errors.h"
#include "src/errors/system_errors.h"

namespace bf {
namespace {

std::string errorText(const char* kind, int code, const std::string& msg, const Err& err) {
  return std::string(kind) + std::to_string(code) + ": \"" + msg + "\" UNDERLYING \"" +
         errText(err) + "\"";
}

// Exit status for an HTTP status common to both stores; 0 when the table has no row.
int statusByHttp(int http) {
  switch (http) {
    case 304:
      return kExitNotModified;
    case 401:
    case 403:
    case 407:
      return kExitAccessRefused;
    case 404:
      return kExitNotFound;
    case 405:
      return kExitNoCredentials;
    case 416:
      return kExitRangeNotSatisfiable;
    default:
      return 0;
  }
}

int statusByS3Code(const std::string& code) {
  if (code == "NoSuchKey") return kExitNotFound;
  if (code == "NoSuchBucket") return kExitNoBucket;
  if (code == "InvalidArgument") return kExitInvalidRequest;
  if (code == "BucketAlreadyExists" || code == "BucketAlreadyOwnedByYou") return kExitBucketExists;
  // The store's own digest checks: a body that differs from its x-amz-content-sha256 or its
  // Content-MD5.
  if (code == "XAmzContentSHA256Mismatch" || code == "BadDigest") return kExitContentMismatch;
  return 0;
}

int statusByAzureCode(const std::string& code) {
  if (code == "InvalidMetadata" || code == "OutOfRangeInput" || code == "InvalidResourceName")
    return kExitInvalidRequest;
  if (code == "ContainerNotFound" || code == "ContainerBeingDeleted") return kExitNoBucket;
  if (code == "ContainerAlreadyExists") return kExitBucketExists;
  if (code == "Md5Mismatch")
    return kExitContentMismatch;  // a body that differs from its Content-MD5
  return 0;
}

}  // namespace

std::string BrevError::Error() const { return errorText("BREV_ERROR ", ExitCode(), msg_, err_); }

int BrevError::ExitCode() const {
  if (!err_ || rc_ != 0) return rc_;
  if (auto* pe = findAs<PathError>(err_)) {
    int e = pe->errnum();
    if (e <= kExitLastSystemStatus) return e;
    if (e > 1000) return e - 1000;
  }
  if (auto* he = findAs<HelperRunError>(err_); he && he->ran()) {
    int st = he->exitStatus();
    return st <= kExitLastSystemStatus ? st : kExitFileSide;
  }
  return kExitFileSide;
}

bool BrevError::IsCritical() const {
  int rc = ExitCode();
  return rc != 2 && rc != kExitInodeMismatch;
}

std::string nonBrevError::Error() const {
  return errorText("NON_BREV_ERROR ", ExitCode(), msg_, err_);
}

int nonBrevError::ExitCode() const {
  if (reason_ == kReasonInvalidRequest) return kExitInvalidRequest;
  if (!err_) return kExitUnclassified;
  if (findAs<ContentMismatchError>(err_)) return kExitContentMismatch;
  if (auto* s3 = findAs<S3Error>(err_)) {
    if (s3->emptyCredentials()) return kExitNoCredentials;
    if (int rc = statusByS3Code(s3->code())) return rc;
    if (s3->httpStatus() != 0) {
      if (int rc = statusByHttp(s3->httpStatus())) return rc;
    }
  }
  if (auto* az = findAs<AzureError>(err_)) {
    if (int rc = statusByAzureCode(az->serviceCode())) return rc;
    if (int rc = statusByHttp(az->httpStatus())) return rc;
  }
  return kExitUnclassified;
}

bool nonBrevError::IsCritical() const {
  switch (ExitCode()) {
    case kExitNoCredentials:
    case kExitNotFound:
    case kExitNotModified:
    case kExitContentMismatch:
      return false;
    default:
      return critical_;
  }
}

bool IsObjNotFoundErr(const Err& e) {
  auto* s3 = findAs<S3Error>(e);
  return s3 && s3->httpStatus() != 0 && s3->code() == "NoSuchKey";
}

bool IsAZObjNotFoundErr(const Err& e) {
  auto* az = findAs<AzureError>(e);
  return az && az->serviceCode() == "BlobNotFound";
}

int exitStatusOf(const Err& e) {
  if (!e) return 0;
  if (auto* te = asTransferError(e)) return te->ExitCode();
  return kExitUnclassified;
}

}  // namespace bf

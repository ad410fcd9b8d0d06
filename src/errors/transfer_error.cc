#include "src/errors/transfer_error.h"

#include "src/errors/store_errors.h"
#include "src/errors/system_errors.h"

namespace bf {
namespace {

constexpr int kUnclassified = 235;

std::string errorText(const char* kind, int code, const std::string& msg, const Err& err) {
  return std::string(kind) + std::to_string(code) + ": \"" + msg + "\" UNDERLYING \"" +
         errText(err) + "\"";
}

// Exit status for an HTTP status common to both stores; 0 when the table has no row.
int statusByHttp(int http) {
  switch (http) {
    case 304:
      return 237;
    case 401:
    case 403:
    case 407:
      return 147;
    case 404:
      return 136;
    case 405:
      return 135;
    case 416:
      return 168;
    default:
      return 0;
  }
}

int statusByS3Code(const std::string& code) {
  if (code == "NoSuchKey") return 136;
  if (code == "NoSuchBucket") return 153;
  if (code == "InvalidArgument") return 156;
  if (code == "BucketAlreadyExists" || code == "BucketAlreadyOwnedByYou") return 151;
  // The store's own digest checks: a body that differs from its x-amz-content-sha256 or its
  // Content-MD5.
  if (code == "XAmzContentSHA256Mismatch" || code == "BadDigest") return 239;
  return 0;
}

int statusByAzureCode(const std::string& code) {
  if (code == "InvalidMetadata" || code == "OutOfRangeInput" || code == "InvalidResourceName")
    return 156;
  if (code == "ContainerNotFound" || code == "ContainerBeingDeleted") return 153;
  if (code == "ContainerAlreadyExists") return 151;
  if (code == "Md5Mismatch") return 239;  // a body that differs from its Content-MD5
  return 0;
}

}  // namespace

std::string BrevError::Error() const { return errorText("BREV_ERROR ", ExitCode(), msg_, err_); }

int BrevError::ExitCode() const {
  if (!err_ || rc_ != 0) return rc_;
  if (auto* pe = findAs<PathError>(err_)) {
    int e = pe->errnum();
    if (e <= 133) return e;
    if (e > 1000) return e - 1000;
  }
  if (auto* he = findAs<HelperRunError>(err_); he && he->ran()) {
    int st = he->exitStatus();
    return st <= 133 ? st : 134;
  }
  return 134;
}

bool BrevError::IsCritical() const {
  int rc = ExitCode();
  return rc != 2 && rc != 236;
}

std::string nonBrevError::Error() const {
  return errorText("NON_BREV_ERROR ", ExitCode(), msg_, err_);
}

int nonBrevError::ExitCode() const {
  if (reason_ == kReasonInvalidRequest) return 156;
  if (!err_) return kUnclassified;
  if (findAs<ContentMismatchError>(err_)) return 239;
  if (auto* s3 = findAs<S3Error>(err_)) {
    if (s3->emptyCredentials()) return 135;
    if (int rc = statusByS3Code(s3->code())) return rc;
    if (s3->httpStatus() != 0) {
      if (int rc = statusByHttp(s3->httpStatus())) return rc;
    }
  }
  if (auto* az = findAs<AzureError>(err_)) {
    if (int rc = statusByAzureCode(az->serviceCode())) return rc;
    if (int rc = statusByHttp(az->httpStatus())) return rc;
  }
  return kUnclassified;
}

bool nonBrevError::IsCritical() const {
  switch (ExitCode()) {
    case 135:
    case 136:
    case 237:
    case 239:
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
  return kUnclassified;
}

}  // namespace bf

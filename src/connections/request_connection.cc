#include "src/connections/request_connection.h"

#include "src/errors/exit_status.h"
#include "src/errors/store_errors.h"
#include "src/errors/transfer_error.h"
#include "src/platform/http/http_error.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

// "Code, HTTP status" of a store's answer.
std::string answerOf(const std::string& code, int httpStatus) {
  return Sprintf("%v, HTTP %v", code.empty() ? std::string("no code") : code, httpStatus);
}

std::string transportReason(const HttpTransportError& t) {
  using K = HttpTransportError::Kind;
  switch (t.kind()) {
    case K::kTls:
      return "a TLS failure";
    case K::kConnect:
      return "no connection to the store";
    case K::kTimeout:
    case K::kHeaderTimeout:
      return "no answer from the store in time";
    case K::kBroken:
      return "a connection broken mid-transfer";
    case K::kOther:
      break;
  }
  return "a transfer failure";
}

}  // namespace

Err obtainConnection(const config& c, RequestConnection* conn) {
  if (c.az) return getAzureObject(c, &conn->az);
  return getSession(c, &conn->s3);
}

void dropConnection(const config& c, const Err& err) {
  const std::string why = connectionDropReason(err);
  if (c.az) {
    deleteAzureObject(c, why);
  } else {
    deleteSession(c, why);
  }
}

std::string connectionDropReason(const Err& err) {
  const S3Error* s3 = findAs<S3Error>(err);
  const AzureError* az = findAs<AzureError>(err);
  if (exitStatusOf(err) == kExitAccessRefused) {
    std::string answer;
    if (s3 != nullptr) answer = " (" + answerOf(s3->code(), s3->httpStatus()) + ")";
    if (s3 == nullptr && az != nullptr) {
      answer = " (" + answerOf(az->serviceCode(), az->httpStatus()) + ")";
    }
    return "the store refused the keys or the access" + answer;
  }
  std::string what = "an unclassified failure";
  if (const auto* t = findAs<HttpTransportError>(err)) {
    what = transportReason(*t);
  } else if (s3 != nullptr && !s3->bucketRegion().empty()) {
    what = "an answer about a bucket in region " + s3->bucketRegion() + " (" +
           answerOf(s3->code(), s3->httpStatus()) + ")";
  } else if (s3 != nullptr && s3->httpStatus() >= 200 && s3->httpStatus() < 300) {
    what = "a store error in a " + std::to_string(s3->httpStatus()) + " answer (" +
           answerOf(s3->code(), s3->httpStatus()) + ")";
  } else if (s3 != nullptr && s3->httpStatus() != 0) {
    what = "a store error (" + answerOf(s3->code(), s3->httpStatus()) + ")";
  } else if (az != nullptr && az->httpStatus() != 0) {
    what = "a store error (" + answerOf(az->serviceCode(), az->httpStatus()) + ")";
  }
  return what + "; the keys were not refused";
}

}  // namespace bf

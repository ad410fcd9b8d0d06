// Store-side error values, created by the S3 and Azure clients from a failed request.
// Immutable; safe to share between threads.
#pragma once

#include <memory>
#include <string>

#include "src/errors/error.h"

namespace bf {

// An S3 request failure. httpStatus is 0 when no HTTP answer arrived (connection failure,
// time-out) or when the client refused before sending (empty static credentials).
class S3Error : public Error {
 public:
  struct Fields {
    std::string code;               // store error code ("NoSuchKey", "NotFound", ...)
    std::string message;            // store message
    int httpStatus = 0;             // 0 when no response
    std::string requestId;          // x-amz-request-id, may be empty
    bool emptyCredentials = false;  // refusal to sign with empty static keys
    // The region that the store names for the bucket (x-amz-bucket-region, or the <Region> of
    // the error document), empty when it names none; with the bucket that the request named and
    // the region that it was signed for, so that an answer about a bucket in another region
    // (301 PermanentRedirect, 400 AuthorizationHeaderMalformed) can say which region to give.
    std::string bucketRegion, bucket, signedRegion;
    Err cause;  // the transport failure that a request error without an answer stands for
  };

  explicit S3Error(Fields f) : f_(std::move(f)) {}

  std::string text() const override {
    if (f_.emptyCredentials) return "EmptyStaticCreds: static credentials are empty";
    std::string t = f_.code.empty() ? std::string("RequestError") : f_.code;
    t += ": " + f_.message;
    if (f_.httpStatus != 0) t += "\n\tstatus code: " + std::to_string(f_.httpStatus);
    if (!f_.requestId.empty()) t += ", request id: " + f_.requestId;
    return t;
  }

  const std::string& code() const { return f_.code; }
  const std::string& message() const { return f_.message; }
  int httpStatus() const { return f_.httpStatus; }
  const std::string& requestId() const { return f_.requestId; }
  bool emptyCredentials() const { return f_.emptyCredentials; }
  const std::string& bucketRegion() const { return f_.bucketRegion; }
  const std::string& bucket() const { return f_.bucket; }
  const std::string& signedRegion() const { return f_.signedRegion; }
  Err unwrap() const override { return f_.cause; }

 private:
  Fields f_;
};

// An Azure Blob Storage failure with the service's error code and the HTTP status
// (0 when no response arrived).
class AzureError : public Error {
 public:
  struct Fields {
    std::string serviceCode;  // x-ms-error-code or the XML <Code>
    std::string message;
    int httpStatus = 0;
    std::string requestId;  // x-ms-request-id
  };

  explicit AzureError(Fields f) : f_(std::move(f)) {}

  std::string text() const override {
    std::string t = "RESPONSE " + std::to_string(f_.httpStatus) + ": ";
    t += f_.serviceCode.empty() ? std::string("(no code)") : f_.serviceCode;
    if (!f_.message.empty()) t += ": " + f_.message;
    if (!f_.requestId.empty()) t += " (request id " + f_.requestId + ")";
    return t;
  }

  const std::string& serviceCode() const { return f_.serviceCode; }
  const std::string& message() const { return f_.message; }
  int httpStatus() const { return f_.httpStatus; }

 private:
  Fields f_;
};

// Bytes that a client moved and found to differ from the digest they must have: a store's ETag
// or Content-MD5 that is not the MD5 of the bytes sent. Wherever a request's error wraps it, the
// request exits with status 239.
class ContentMismatchError : public Error {
 public:
  explicit ContentMismatchError(std::string what) : what_(std::move(what)) {}
  // Bytes received whose digest (got) is not the one the store gives (expected); what: the bytes
  // checked ("object", "range 0-4194303", ...).
  static Err received(const std::string& what, const std::string& expected,
                      const std::string& got) {
    return std::make_shared<ContentMismatchError>("the " + what + " received has digest " + got +
                                                  ", the store gives " + expected);
  }
  std::string text() const override { return "content checksum mismatch: " + what_; }

 private:
  std::string what_;
};

}  // namespace bf

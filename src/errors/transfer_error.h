// The request-level error model: every failure that ends a request travels as a
// TransferError, which knows its exit status and whether it deserves an error line.
//
//  - BrevError:    file-side failures (local files, helper commands, inode checks).
//  - nonBrevError: store-side failures and invalid requests.
//
// Text form: "BREV_ERROR <code>: \"<msg>\" UNDERLYING \"<underlying text or <nil>>\"".
// Immutable after construction; safe to share between threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "src/errors/error.h"

namespace bf {

class TransferError : public Error {
 public:
  std::string text() const override { return Error(); }
  virtual std::string Error() const = 0;
  virtual int ExitCode() const = 0;
  virtual bool IsCritical() const = 0;
};

class BrevError : public TransferError {
 public:
  // rc 0: derive the exit status from err.
  BrevError(Err err, std::string msg, int rc = 0)
      : err_(std::move(err)), msg_(std::move(msg)), rc_(rc) {}

  std::string Error() const override;
  int ExitCode() const override;
  bool IsCritical() const override;
  Err unwrap() const override { return err_; }
  const std::string& msg() const { return msg_; }

 private:
  Err err_;
  std::string msg_;
  int rc_;
};

using Reason = uint32_t;
inline constexpr Reason kReasonClassify = 0;
inline constexpr Reason kReasonInvalidRequest = 1;

class nonBrevError : public TransferError {
 public:
  nonBrevError(Err err, std::string msg, bool critical, Reason reason)
      : err_(std::move(err)), msg_(std::move(msg)), critical_(critical), reason_(reason) {}

  std::string Error() const override;
  int ExitCode() const override;
  bool IsCritical() const override;
  Err unwrap() const override { return err_; }
  const std::string& msg() const { return msg_; }

 private:
  Err err_;
  std::string msg_;
  bool critical_;
  Reason reason_;
};

// Shorthands used by every routine.
inline Err brevError(Err err, std::string msg, int rc = 0) {
  return std::make_shared<BrevError>(std::move(err), std::move(msg), rc);
}
inline Err storeError(Err err, std::string msg, bool critical = true) {
  return std::make_shared<nonBrevError>(std::move(err), std::move(msg), critical, kReasonClassify);
}
inline Err invalidRequest(std::string msg, bool critical = true, Err err = nullptr) {
  return std::make_shared<nonBrevError>(std::move(err), std::move(msg), critical,
                                        kReasonInvalidRequest);
}
// The TransferError of e itself (not of what it wraps), or null.
inline const TransferError* asTransferError(const Err& e) {
  return dynamic_cast<const TransferError*>(e.get());
}

// True exactly when e is an S3 request failure with an HTTP status and the code "NoSuchKey".
bool IsObjNotFoundErr(const Err& e);
// True exactly when e is an Azure storage error with the service code "BlobNotFound".
bool IsAZObjNotFoundErr(const Err& e);

// The exit status of a request outcome: 0 for none, ExitCode() of a TransferError, 235 else.
int exitStatusOf(const Err& e);

}  // namespace bf

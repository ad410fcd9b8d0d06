// Transport-level failure of one HTTP request: no complete answer arrived (connection refused,
// DNS failure, time-out, TLS failure, connection broken mid-body). Carries the libcurl result
// code and a coarse kind that the store clients use to classify retries.
//
// Immutable; safe to share between threads.
#pragma once

#include <string>

#include "src/errors/error.h"

namespace bf {

class HttpTransportError : public Error {
 public:
  enum class Kind {
    kConnect,        // could not resolve or connect
    kTimeout,        // connect or transfer time-out
    kHeaderTimeout,  // no response headers within the response-header time-out
    kTls,            // TLS handshake or certificate failure
    kBroken,         // connection broken while sending or receiving
    kOther,          // anything else libcurl reported
  };

  HttpTransportError(Kind kind, int curlCode, std::string msg)
      : kind_(kind), curlCode_(curlCode), msg_(std::move(msg)) {}

  std::string text() const override { return msg_; }
  Kind kind() const { return kind_; }
  int curlCode() const { return curlCode_; }

 private:
  Kind kind_;
  int curlCode_;
  std::string msg_;
};

}  // namespace bf

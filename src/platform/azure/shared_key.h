// Shared Key request signing for Azure Blob Storage.
//
// Pure functions: the string-to-sign is built from the request's method, headers, path and
// query exactly as the service canonicalizes them, and signed with HMAC-SHA256 under the
// decoded account key. No clock is read here: the caller puts x-ms-date into the headers.
//
// AccountKey holds the decoded key bytes. It never prints them, wipes them on destruction, and
// is immutable after decoding, so one key may be shared by any number of threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "src/errors/error.h"
#include "src/platform/http/http_request.h"

namespace bf::azure {

// The REST API version sent as x-ms-version on every request. Accepted by the service and by
// the local emulator used in tests; changing it changes the string-to-sign rules that apply.
inline constexpr char kApiVersion[] = "2023-11-03";

// The decoded account key. Copying keeps one more wiped-on-destruction copy.
class AccountKey {
 public:
  AccountKey() = default;
  AccountKey(const AccountKey&) = default;
  AccountKey& operator=(const AccountKey&) = default;
  ~AccountKey();

  // Decodes Base64 key text (standard alphabet, '=' padding, no line breaks). Invalid text
  // gives an error that does not quote the text.
  static Err decode(std::string_view base64, AccountKey* out);

  bool empty() const { return bytes_.empty(); }
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// What the signature covers. Headers are given as sent (any case, any order); the path is
// the request path exactly as it goes on the wire (already percent-encoded); query pairs are
// the decoded names and values.
struct SignRequest {
  std::string method;
  std::string account;
  std::string encodedPath;
  std::vector<std::pair<std::string, std::string>> query;
  HeaderList headers;
};

// The string-to-sign of the Shared Key scheme for the blob service (API versions from
// 2015-02-21 on: a Content-Length of 0 is signed as the empty string).
std::string stringToSign(const SignRequest& req);

// Base64 of HMAC-SHA256(key, text).
std::string signString(std::string_view text, const AccountKey& key);

// The Authorization header value: "SharedKey <account>:<signature>".
std::string authorizationValue(const SignRequest& req, const AccountKey& key);

}  // namespace bf::azure

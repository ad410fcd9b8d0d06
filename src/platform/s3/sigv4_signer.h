// AWS Signature Version 4 in the Authorization header. Pure functions: the time is a parameter,
// so signing is deterministic and testable against published vectors.
//
// The signer signs the request as it will be sent: the path and query exactly as they appear in
// the URL (already percent-encoded by the caller, never normalised), and every header in the list
// except those that proxies or libcurl may change (Authorization, User-Agent, Expect,
// Content-Length). The caller adds x-amz-content-sha256 when the service wants it (S3 does).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "src/platform/http/http_request.h"
#include "src/util/sha256.h"
#include "src/util/timefmt.h"

namespace bf {

struct SigV4Request {
  std::string method;
  std::string path;         // encoded path as sent, "/" at least
  std::string query;        // encoded query as sent, without '?'; may be empty
  HeaderList headers;       // must hold Host
  std::string payloadHash;  // hex SHA-256 of the body, or "UNSIGNED-PAYLOAD"
};

struct SigV4Keys {
  std::string accessKey;
  std::string secretKey;
  std::string sessionToken;  // sent as x-amz-security-token when not empty
};

// The signing key of the last (secret, day, region, service) it was asked for. Deriving a key
// takes four HMACs; a client signs many requests a day with one secret, so it keeps the key.
// The key is as secret as the secret key itself: it stays in this object's memory, and nothing
// here logs, prints or copies it elsewhere. Thread-safe.
class SigningKeyCache {
 public:
  SigningKeyCache() = default;
  SigningKeyCache(const SigningKeyCache&) = delete;
  SigningKeyCache& operator=(const SigningKeyCache&) = delete;
  ~SigningKeyCache();  // overwrites the kept key and secret

  // signingKey(secret, day, region, service), derived only when one of them changed.
  std::string get(std::string_view secret, std::string_view day, std::string_view region,
                  std::string_view service);

 private:
  std::mutex mu_;
  bool valid_ = false;
  std::string secret_, day_, region_, service_, key_;
};

// Adds X-Amz-Date, X-Amz-Security-Token (with a token) and Authorization to req->headers,
// replacing earlier ones. With a cache the signing key is taken from it.
void signV4(SigV4Request* req, const SigV4Keys& keys, std::string_view region,
            std::string_view service, SysTime now, SigningKeyCache* cache = nullptr);

// The steps, exposed for tests.
std::string amzDate(SysTime now);  // "20150830T123600Z"
std::string canonicalRequest(const SigV4Request& req, std::string* signedHeaders);
std::string stringToSign(std::string_view amzDate, std::string_view scope,
                         std::string_view canonicalRequest);
std::string signingKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);  // raw 32 bytes

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace bf

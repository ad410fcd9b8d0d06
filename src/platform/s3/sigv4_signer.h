// AWS Signature Version 4 in the Authorization header. Pure functions: the time is a parameter,
// so signing is deterministic and testable against published vectors.
//
// The signer signs the request as it will be sent: the path and query exactly as they appear in
// the URL (already percent-encoded by the caller, never normalised), and every header in the list
// except those that proxies or libcurl may change (Authorization, User-Agent, Expect,
// Content-Length). The caller adds x-amz-content-sha256 when the service wants it (S3 does).
#pragma once

#include <string>
#include <string_view>

#include "src/platform/http/http_request.h"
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

// Adds X-Amz-Date, X-Amz-Security-Token (with a token) and Authorization to req->headers,
// replacing earlier ones.
void signV4(SigV4Request* req, const SigV4Keys& keys, std::string_view region,
            std::string_view service, SysTime now);

// The steps, exposed for tests.
std::string amzDate(SysTime now);  // "20150830T123600Z"
std::string canonicalRequest(const SigV4Request& req, std::string* signedHeaders);
std::string stringToSign(std::string_view amzDate, std::string_view scope,
                         std::string_view canonicalRequest);
std::string signingKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);  // raw 32 bytes

std::string sha256Hex(std::string_view data);
std::string hmacSha256(std::string_view key, std::string_view data);  // raw 32 bytes
std::string hexEncode(std::string_view raw);

inline constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";
inline constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

}  // namespace bf

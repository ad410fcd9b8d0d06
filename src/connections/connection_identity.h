// The identity under which a connection is cached: the endpoint and the credentials, plus the
// certificate-check setting for S3. Kept only in memory, never logged.
#pragma once

#include <string>

#include "src/request/config.h"

namespace bf {

inline std::string s3Identity(const config& c) {
  const keyinfo& k = *c.keyInfo;
  // Lengths make the joined text unambiguous whatever the fields contain.
  auto field = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
  return field(c.endPoint) + field(k.accessKey) + field(k.secretKey) + field(k.sessToken) +
         (c.disableSSLVerify ? "1" : "0");
}

inline std::string azureIdentity(const config& c) {
  const keyinfo& k = *c.keyInfo;
  auto field = [](const std::string& s) { return std::to_string(s.size()) + ":" + s; };
  return field(c.endPoint) + field(k.accessKey) + field(k.secretKey);
}

}  // namespace bf

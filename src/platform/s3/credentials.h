// Credentials of an S3 session: static keys (with an optional session token), anonymous access,
// or the default chain (environment variables, shared credentials file, instance role from the
// metadata service).
//
// Providers are owned by the session and safe to call from several threads at once; the chain
// caches what it found (instance-role keys until shortly before they expire).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "src/errors/error.h"

namespace bf {

enum class CredentialsMode { kStatic, kAnonymous, kDefaultChain };

// Both keys exactly "IAM-Profile": the default chain. Otherwise both "Anonymous" in any mix of
// upper and lower case: anonymous. Otherwise static keys.
CredentialsMode credentialsModeFor(std::string_view accessKey, std::string_view secretKey);

struct Credentials {
  std::string accessKey, secretKey, sessionToken;
  bool anonymous = false;  // requests go unsigned
};

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  virtual Err retrieve(Credentials* out) = 0;
};

// Static keys. An empty access or secret key is refused at retrieve() with an S3Error whose
// emptyCredentials flag is set, before any request is sent.
std::unique_ptr<CredentialsProvider> makeStaticProvider(std::string accessKey,
                                                        std::string secretKey,
                                                        std::string sessionToken);
std::unique_ptr<CredentialsProvider> makeAnonymousProvider();

// The default chain, tried in order on first use:
// 1. AWS_ACCESS_KEY_ID (or AWS_ACCESS_KEY) and AWS_SECRET_ACCESS_KEY (or AWS_SECRET_KEY), with
//    AWS_SESSION_TOKEN;
// 2. the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, else ~/.aws/credentials), profile
//    AWS_PROFILE (else AWS_DEFAULT_PROFILE, else "default");
// 3. the instance role from the metadata service (AWS_EC2_METADATA_SERVICE_ENDPOINT, else
//    http://169.254.169.254; skipped when AWS_EC2_METADATA_DISABLED is "true"): a session token
//    is asked for first, then the role name and its keys.
// Nothing found: S3Error "NoCredentialProviders".
std::unique_ptr<CredentialsProvider> makeDefaultChainProvider();

// The pieces of the chain, exposed for tests.
bool credentialsFromEnv(Credentials* out);
bool credentialsFromSharedFile(const std::string& path, const std::string& profile,
                               Credentials* out);
// A flat JSON object's string member (escapes decoded); false when absent.
bool jsonStringMember(std::string_view json, std::string_view name, std::string* out);

}  // namespace bf

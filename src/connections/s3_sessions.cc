#include "src/connections/s3_sessions.h"

#include <string>

#include "src/connections/connection_identity.h"
#include "src/connections/identity_cache.h"
#include "src/errors/transfer_error.h"
#include "src/log/errorlog.h"
#include "src/platform/http/ca_trust.h"

namespace bf {
namespace {

IdentityCache<S3Session>& sessions() {
  static auto* cache = new IdentityCache<S3Session>();  // lives until the process ends
  return *cache;
}

S3Options sessionOptions(const config& c) {
  S3Options o;
  o.endpoint = c.endPoint;
  o.region = c.region;
  o.virtualHostedStyle = c.useVirtualHostBucket;
  o.accessKey = c.keyInfo->accessKey;
  o.secretKey = c.keyInfo->secretKey;
  o.sessionToken = c.keyInfo->sessToken;
  o.insecureTls = c.disableSSLVerify;
  o.responseHeaderTimeoutSec = c.responseHeaderTimeout;
  o.maxRetries = static_cast<int>(c.maxRetries);
  o.httpDebug = c.httpDebug;
  return o;
}

const char* addressing(bool virtualHosted) {
  return virtualHosted ? "virtual-hosted" : "path-style";
}

// Region and addressing are not part of the identity: a session keeps those of the request that
// created it. A request that asks for others is told which ones it gets, since a failure that
// they explain (a bucket in another region, a name that only one style can reach) would
// otherwise point at its own options.
void noteSettingsNotUsed(const config& c, const S3Client& session) {
  const S3Options& o = session.options();
  if (o.region == c.region && o.virtualHostedStyle == c.useVirtualHostBucket) return;
  Debuglog(c.elogInfo.get(),
           "The cached session of this endpoint and these keys has region %v and %v addressing; "
           "this request's region %v and %v addressing are not used",
           o.region, addressing(o.virtualHostedStyle), c.region,
           addressing(c.useVirtualHostBucket));
}

}  // namespace

Err getSession(const config& c, S3Session* out) {
  S3Session found = sessions().find(s3Identity(c));
  if (found != nullptr) {
    noteSettingsNotUsed(c, *found);
    *out = std::move(found);
    return nullptr;
  }
  return createSession(c, out);
}

Err createSession(const config& c, S3Session* out) {
  // Requests that missed the lookup together all come here: the first creates the session,
  // the others take it. One client per identity means one pool, whose connections and TLS
  // sessions the whole burst shares, instead of a client (and full handshakes) per request.
  return sessions().findOrCreate(
      s3Identity(c),
      [&c](S3Session* made) -> Err {
        S3Options options = sessionOptions(c);
        // Without certificate checks (-t) the extra authorities would go unused: not even read.
        if (usesTls(c.endPoint) && !c.disableSSLVerify) {
          if (Err e = caTrustFromEnvironment(true, &options.caTrust)) {
            return invalidRequest("Unable to create session", true, e);
          }
        }
        if (Err e = S3Client::create(std::move(options), made)) {
          return storeError(e, "Unable to create session");
        }
        return nullptr;
      },
      out);
}

void deleteSession(const config& c, const std::string& why) {
  if (!sessions().erase(s3Identity(c))) return;
  Errorlog(c.elogInfo.get(), "Invalid keys, clear session cache\n");
  if (!why.empty()) Debuglog(c.elogInfo.get(), "Session cache cleared after %v", why);
}

}  // namespace bf

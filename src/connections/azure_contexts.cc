#include "src/connections/azure_contexts.h"

#include <chrono>

#include "src/connections/connection_identity.h"
#include "src/connections/identity_cache.h"
#include "src/errors/transfer_error.h"
#include "src/log/errorlog.h"
#include "src/platform/http/ca_trust.h"

namespace bf {
namespace {

IdentityCache<AzureObjectRef>& azureObjects() {
  static auto* cache = new IdentityCache<AzureObjectRef>();  // lives until the process ends
  return *cache;
}

azure::AzureOptions contextOptions(const config& c) {
  azure::AzureOptions o;
  o.serviceUrl = c.endPoint;
  o.accountName = c.keyInfo->accessKey;
  o.accountKey = c.keyInfo->secretKey;
  // One try may last as many minutes as the part size has MiB; 0 keeps the client's default.
  int64_t minutes = c.partSizeKib / 1024;
  if (minutes > 0) o.retry.tryTimeout = std::chrono::minutes(minutes);
  o.httpDebug = c.httpDebug;
  return o;
}

}  // namespace

Err getAzureObject(const config& c, AzureObjectRef* out) {
  if (AzureObjectRef found = azureObjects().find(azureIdentity(c))) {
    *out = std::move(found);
    return nullptr;
  }
  return createAzureContext(c, out);
}

Err createAzureContext(const config& c, AzureObjectRef* out) {
  // Requests that missed the lookup together all come here: the first creates the context, the
  // others take it, so that a burst shares one context and its connections.
  return azureObjects().findOrCreate(
      azureIdentity(c),
      [&c](AzureObjectRef* made) -> Err {
        azure::AzureOptions options = contextOptions(c);
        if (usesTls(c.endPoint)) {
          if (Err e = caTrustFromEnvironment(false, &options.transport.caTrust)) {
            return invalidRequest("Unable to create Azure context", true, e);
          }
        }
        std::shared_ptr<azure::AzureContext> client;
        if (Err e = azure::AzureContext::create(options, &client)) return e;
        auto obj = std::make_shared<azureObject>();
        obj->endpoint = c.endPoint;
        obj->client = std::move(client);
        *made = std::move(obj);
        return nullptr;
      },
      out);
}

void deleteAzureObject(const config& c, const std::string& why) {
  if (!azureObjects().erase(azureIdentity(c))) return;
  Errorlog(c.elogInfo.get(), "Clear Azure cache\n");
  if (!why.empty()) Debuglog(c.elogInfo.get(), "Azure cache cleared after %v", why);
}

}  // namespace bf

#include "src/connections/azure_contexts.h"

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "src/connections/connection_identity.h"
#include "src/errors/transfer_error.h"
#include "src/log/errorlog.h"
#include "src/platform/http/ca_trust.h"

namespace bf {
namespace {

std::shared_mutex azureObjectsMutex;
std::map<std::string, AzureObjectRef>& azureObjects() {
  static auto* m = new std::map<std::string, AzureObjectRef>();  // lives until the process ends
  return *m;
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
  {
    std::shared_lock lock(azureObjectsMutex);
    auto it = azureObjects().find(azureIdentity(c));
    if (it != azureObjects().end()) {
      *out = it->second;
      return nullptr;
    }
  }
  return createAzureContext(c, out);
}

Err createAzureContext(const config& c, AzureObjectRef* out) {
  std::unique_lock lock(azureObjectsMutex);
  // Requests that missed the lookup together all come here: the first creates the context, the
  // others take it, so that a burst shares one context and its connections.
  if (auto it = azureObjects().find(azureIdentity(c)); it != azureObjects().end()) {
    *out = it->second;
    return nullptr;
  }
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
  azureObjects()[azureIdentity(c)] = obj;
  *out = obj;
  return nullptr;
}

void deleteAzureObject(const config& c, const std::string& why) {
  std::unique_lock lock(azureObjectsMutex);
  auto it = azureObjects().find(azureIdentity(c));
  if (it == azureObjects().end()) return;
  Errorlog(c.elogInfo.get(), "Clear Azure cache\n");
  if (!why.empty()) Debuglog(c.elogInfo.get(), "Azure cache cleared after %v", why);
  azureObjects().erase(it);
}

}  // namespace bf

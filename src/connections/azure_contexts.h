// The process-wide Azure service context cache: one service client per connection identity
// (endpoint, account name, account key), created on first use; dropping it cancels every call
// still running with it, in any request.
//
// Thread-safe: lookups share `azureObjectsMutex`, creation and removal hold it exclusively.
#pragma once

#include <memory>
#include <string>

#include "src/errors/error.h"
#include "src/frontend/config.h"
#include "src/platform/azure/azure_context.h"

namespace bf {

// A cached Azure connection. `client` carries the endpoint, the signing pipeline and the
// cancellable call context of every call made with it; cancel() cancels that context.
struct azureObject {
  std::string endpoint;
  std::shared_ptr<azure::AzureContext> client;
  void cancel() const { client->cancel(); }
};

using AzureObjectRef = std::shared_ptr<const azureObject>;

Err getAzureObject(const config& c, AzureObjectRef* out);
// Builds a context from the request's settings and stores it. An endpoint that is not a URL or
// an account key that is not Base64 is returned as the client's plain error (status 235).
Err createAzureContext(const config& c, AzureObjectRef* out);
// Removes and cancels the request's context, if any, with the error line "Clear Azure cache".
void deleteAzureObject(const config& c);

}  // namespace bf

// The process-wide Azure service context cache: one service client per connection identity
// (endpoint, account name, account key), created on first use and dropped after the store
// refused the keys or failed in an unclassified way. As with S3 sessions, a dropped context
// stays usable by the requests that already hold it: a failure of one request (a lookup of a
// missing container ends with 235) must not fail the other requests of the same identity.
//
// Thread-safe: lookups share `azureObjectsMutex`, creation and removal hold it exclusively.
#pragma once

#include <memory>
#include <string>

#include "src/errors/error.h"
#include "src/platform/azure/azure_context.h"
#include "src/request/config.h"

namespace bf {

// A cached Azure connection. `client` carries the endpoint and the signing pipeline of every
// call made with it; it lives as long as the cache or a request holds it.
struct azureObject {
  std::string endpoint;
  std::shared_ptr<azure::AzureContext> client;
};

using AzureObjectRef = std::shared_ptr<const azureObject>;

// What the Azure operations reach the store through: the request's service context and nothing
// of S3. The request's connection (request_connection.h) is one, so dispatch hands it on as it
// is.
struct AzureConnection {
  AzureObjectRef az;
};

Err getAzureObject(const config& c, AzureObjectRef* out);
// Builds a context from the request's settings and stores it. An endpoint that is not a URL or
// an account key that is not Base64 is returned as the client's plain error (status 235).
Err createAzureContext(const config& c, AzureObjectRef* out);
// Removes the request's context, if any, with the error line "Clear Azure cache" and, when why
// is given, the debug line "Azure cache cleared after <why>". Requests that hold it finish their
// calls with it; the next request builds a new one.
void deleteAzureObject(const config& c, const std::string& why = {});

}  // namespace bf

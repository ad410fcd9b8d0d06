// The connection a request works with: the cached S3 session or Azure service context that the
// runner obtained for the request's endpoint and credentials.
#pragma once

#include "src/errors/error.h"
#include "src/frontend/config.h"

namespace bf {

struct RequestConnection {
  // Filled by the connection caches once the store clients are wired in.
};

// Obtains the request's connection from the cache (creating it on first use).
Err obtainConnection(config& c, RequestConnection* conn);

// Drops the request's cached connection after an authentication refusal or unclassified store
// failure, so that the next request with the same identity builds a new one.
void dropConnection(config& c);

}  // namespace bf

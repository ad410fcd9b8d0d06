// The connection a request works with: the cached S3 session, or with -az the cached Azure
// service context, obtained for the request's endpoint and credentials. Only the front end sees
// both halves: each store's operations take their own half (S3Connection, AzureConnection), and
// the bulk download holds the whole as an opaque handle (connection_handle.h) that it passes back
// to the store routines dispatch gave it.
#pragma once

#include <string>

#include "src/connections/azure_contexts.h"
#include "src/connections/connection_handle.h"
#include "src/connections/s3_sessions.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

// s3 is set unless the request is for Azure, az for Azure requests.
struct RequestConnection : S3Connection, AzureConnection {};

// Obtains the request's connection from the cache (creating it on first use).
Err obtainConnection(const config& c, RequestConnection* conn);

// Drops the request's cached connection after an authentication refusal or unclassified store
// failure (err, the request's outcome), so that the next request with the same identity builds
// a new one. The line that the drop writes names no reason, so a debug line with
// connectionDropReason(err) follows it.
void dropConnection(const config& c, const Err& err);

// Why a request that failed with err drops its connection, in words for the log: the keys or the
// access refused, a TLS failure, no connection or no answer, a bucket in another region, a store
// error (with its code and HTTP status) or an unclassified failure. Names no secret.
std::string connectionDropReason(const Err& err);

}  // namespace bf

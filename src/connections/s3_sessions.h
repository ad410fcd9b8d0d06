// The process-wide S3 session cache: one S3 client per connection identity (endpoint, access
// key, secret key, session token, certificate-check setting), created on first use and dropped
// after the store refused the keys or failed in an unclassified way.
//
// Thread-safe: lookups share `sessionsMutex`, creation and removal hold it exclusively. No lock
// is held while a session is used; a dropped session stays usable by requests that hold it.
#pragma once

#include <memory>
#include <string>

#include "src/errors/error.h"
#include "src/platform/s3/s3_client.h"
#include "src/request/config.h"

namespace bf {

using S3Session = std::shared_ptr<S3Client>;

// What the S3 operations reach the store through: the request's session and nothing of Azure.
// The request's connection (request_connection.h) is one, so dispatch hands it on as it is.
struct S3Connection {
  S3Session s3;
};

// The cached session of the request's identity, created when missing. A session keeps the
// region and addressing style of the request that created it; a request that asks for others
// is told so in a debug line.
Err getSession(const config& c, S3Session* out);
// Creates a session from the request's settings and stores it under its identity; takes the
// stored one when another request created it meanwhile.
Err createSession(const config& c, S3Session* out);
// Removes the request's session, if any, with the error line "Invalid keys, clear session cache"
// and, when why is given, the debug line "Session cache cleared after <why>" (the fixed line says
// the same whatever the failure).
void deleteSession(const config& c, const std::string& why = {});

}  // namespace bf

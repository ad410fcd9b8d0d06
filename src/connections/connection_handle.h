// The request's connection as the bulk download sees it: a handle it holds and passes back to
// the store routines that dispatch hands it, without knowing which store's client it carries.
// Complete only in request_connection.h, which the front end includes.
#pragma once

namespace bf {

struct RequestConnection;

}  // namespace bf

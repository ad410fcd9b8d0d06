// Operation dispatch: which routine runs for which operation number, store and mode, and which
// combinations are refused ("Chunky mode is not supported!", ...).
#pragma once

#include "src/connections/request_connection.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

// Runs the operation of c.operation with the request's connection. Operations 1 (help) and 2
// (version) and numbers without a routine return none.
Err dispatchOperation(const config& c, RequestConnection& conn);

}  // namespace bf

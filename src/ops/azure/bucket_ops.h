// Container operations on Azure Blob Storage: create, look up (by listing) and delete the
// container of -b, through the request's Azure context.
#pragma once

#include "src/connections/request_connection.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err azBcreate(config& c, RequestConnection& conn);
Err azBlookup(config& c, RequestConnection& conn);
Err azBdelete(config& c, RequestConnection& conn);

}  // namespace bf

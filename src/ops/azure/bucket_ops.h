// Container operations on Azure Blob Storage: create, look up (by listing) and delete the
// container of -b, through the request's Azure context.
#pragma once

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

Err azBcreate(const config& c, AzureConnection& conn);
Err azBlookup(const config& c, AzureConnection& conn);
Err azBdelete(const config& c, AzureConnection& conn);

}  // namespace bf

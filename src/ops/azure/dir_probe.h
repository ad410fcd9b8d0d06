// Whether a blob name stands for a directory: the first segment of a hierarchical listing under
// the directory prefix. Used by the Azure lookup and metadata application when the name itself
// is no blob. No state; safe from many requests at once.
#pragma once

#include <string>

#include "src/connections/azure_contexts.h"
#include "src/errors/error.h"
#include "src/request/config.h"

namespace bf {

// Lists the first segment under dirPrefix with the delimiter "/" and sets *first to the first
// blob other than `ignore` or, when there is none, the first prefix; "" when nothing lies there.
// A refused listing is returned unwrapped.
Err firstNameUnder(const config& c, AzureConnection& conn, const std::string& dirPrefix,
                   const std::string& ignore, std::string* first);

}  // namespace bf

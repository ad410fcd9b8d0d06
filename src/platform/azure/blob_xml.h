// XML bodies of the blob service: List Containers and List Blobs results, and error documents.
// Parsed with pugixml. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "src/errors/error.h"
#include "src/platform/azure/blob_types.h"

namespace bf::azure {

// Parses an EnumerationResults document of List Containers.
Err parseContainerPage(std::string_view xml, ContainerPage* out);

// Parses an EnumerationResults document of List Blobs (flat or hierarchical). Names marked
// Encoded="true" are percent-decoded.
Err parseBlobPage(std::string_view xml, BlobPage* out);

struct ServiceErrorBody {
  std::string code;
  std::string message;
};

// Reads <Error><Code/><Message/></Error>. False when the body is not such a document.
bool parseErrorBody(std::string_view xml, ServiceErrorBody* out);

}  // namespace bf::azure

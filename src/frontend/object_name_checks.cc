#include "src/frontend/object_name_checks.h"

#include <string_view>

#include "src/errors/transfer_error.h"
#include "src/fsside/metadata_schema.h"
#include "src/request/operations.h"
#include "src/util/gofmt.h"

namespace bf {
namespace {

constexpr size_t kMaxObjectNameBytes = 1024;

bool isDataOperation(int64_t op) {
  switch (op) {
    case kOpDownload:
    case kOpUpload:
    case kOpDelete:
    case kOpRename:
    case kOpReplace:
    case kOpCopy:
    case kOpUploadAttrs:
      return true;
    default:
      return false;
  }
}

bool underMetadataPrefix(std::string_view name) {
  return name.substr(0, std::string_view(meta::kMetadataObjectPrefix).size()) ==
         meta::kMetadataObjectPrefix;
}

}  // namespace

Err checkObjectNames(const config& c) {
  const int64_t op = c.operation;
  if (!isDataOperation(op)) return nullptr;
  for (const std::string* name : {&c.objectName, &c.targetObjectName}) {
    // Both stores cap a name at 1024 bytes (S3 keys) or characters (Azure blob names); a longer
    // one is refused here rather than by the store, in the middle of a copy or upload.
    if (name->size() > kMaxObjectNameBytes) {
      return invalidRequest(
          Sprintf("Object name of %v bytes is longer than the %v that the "
                  "stores allow!",
                  name->size(), kMaxObjectNameBytes));
    }
    if (underMetadataPrefix(*name)) {
      return invalidRequest(
          Sprintf("Object name %v lies under %v, which holds the metadata objects!", *name,
                  meta::kMetadataObjectPrefix));
    }
  }
  if (op == kOpCopy && c.targetObjectName.empty()) {
    return invalidRequest("Target object name has to be specified for copy operation!");
  }
  const bool hasTarget = op == kOpRename || op == kOpReplace || op == kOpCopy;
  if (hasTarget && c.targetObjectName == c.objectName) {
    return invalidRequest(
        Sprintf("Target object name %v is the object's own name!", c.targetObjectName));
  }
  return nullptr;
}

}  // namespace bf

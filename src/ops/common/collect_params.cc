#include "src/ops/common/collect_params.h"

#include "src/request/operations.h"

namespace bf {

CollectParams collectParamsOf(const config& c) {
  CollectParams p;
  p.filePath = c.filePath;
  p.mode = c.mode;
  p.az = c.az;
  p.acl = c.acl;
  p.tagforge = c.tagforge;
  p.disableLargeAttr = c.disableLargeAttr;
  // The collectors only tell these two operation words apart.
  if (c.operation == kOpUploadAttrs) p.operation = "upload-attrs";
  if (c.operation == kOpRename) p.operation = "rename";
  p.pMode = c.pMode;
  p.elog = c.elogInfo.get();
  return p;
}

}  // namespace bf

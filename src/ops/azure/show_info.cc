#include "src/ops/azure/show_info.h"

#include "src/fsside/metadata_schema.h"
#include "src/ops/common/show_info_report.h"
#include "src/util/gofmt.h"

namespace bf {

Err azShowInfo(const config& c, AzureConnection& conn) {
  auto fetch = [&](const std::string& key, ShowInfoObject* obj, std::string* report) -> Err {
    azure::BlobProperties props;
    if (Err e = conn.az->client->getBlobProperties(c.bucketName, key, &props)) return e;
    obj->size = props.contentLength;
    obj->lastModified = props.lastModifiedTime;
    for (const auto& [name, value] : props.metadata) {
      std::string canon = meta::canonicalFromAzure(name);
      *report += Sprintf("%s %s\n", canon, meta::loggableValue(canon, value));
      obj->metadata[canon] = value;
    }
    return nullptr;
  };
  return showInfoReport(c, "azShowInfo", true, c.objectName, "", fetch);
}

}  // namespace bf

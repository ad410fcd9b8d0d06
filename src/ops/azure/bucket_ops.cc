#include "src/ops/azure/bucket_ops.h"

#include "src/errors/transfer_error.h"
#include "src/util/gofmt.h"

namespace bf {

Err azBlookup(const config& c, AzureConnection& conn) {
  const auto& client = *conn.az->client;
  std::string marker;
  do {
    azure::ContainerPage page;
    if (Err e = client.listContainers(c.bucketName, marker, 0, &page)) {
      return storeError(e, Sprintf("Unable to List bucket %v", c.bucketName));
    }
    for (const auto& item : page.containers) {
      if (item.name == c.bucketName) return nullptr;
    }
    marker = page.nextMarker;
  } while (!marker.empty());
  return storeError(nullptr, Sprintf("Unable to lookup bucket %v", c.bucketName));
}

Err azBcreate(const config& c, AzureConnection& conn) {
  if (Err e = conn.az->client->createContainer(c.bucketName)) {
    return storeError(e, Sprintf("Unable to create bucket %v", c.bucketName));
  }
  return nullptr;
}

Err azBdelete(const config& c, AzureConnection& conn) {
  if (Err e = conn.az->client->deleteContainer(c.bucketName)) {
    return storeError(e, Sprintf("Unable to delete bucket %v", c.bucketName));
  }
  return nullptr;
}

}  // namespace bf

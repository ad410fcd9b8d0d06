#include "src/ops/azure/dir_probe.h"

namespace bf {

Err firstNameUnder(const config& c, AzureConnection& conn, const std::string& dirPrefix,
                   const std::string& ignore, std::string* first) {
  first->clear();
  azure::ListBlobsOptions opts;
  opts.prefix = dirPrefix;
  opts.delimiter = "/";
  azure::BlobPage page;
  if (Err e = conn.az->client->listBlobs(c.bucketName, opts, &page)) return e;
  for (const azure::BlobItem& b : page.blobs) {
    if (b.name != ignore) {
      *first = b.name;
      return nullptr;
    }
  }
  if (!page.prefixes.empty()) *first = page.prefixes.front();
  return nullptr;
}

}  // namespace bf

// What tells the two local test stores apart in a test that checks the same behaviour on both:
// the options that reach the store on blobferry's command line, the independent client's words
// for it, the form of metadata names, the words of the program's log lines, and the address of
// the store through a proxy. One constant per store; tests parameterised by store take a
// `const StoreKind&` (see tests/integration/stores/store_ops_fixture.h).
// Plain constants and functions; safe from any thread.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace bf::itest {

struct StoreKind {
  const char* name;       // in test names: "S3", "Azure"
  bool az;                // Azure Blob Storage (-az), else S3
  const char* client;     // the independent client's first word: "s3", "az"
  const char* propsCmd;   // its command for an object's properties: "head", "props"
  const char* nameField;  // the name field of its flat listing ("ls"): "key", "name"

  // The store's endpoint, access key (Azure: account name) and secret key (Azure: account key),
  // from the store environment.
  std::string endpoint() const;
  std::string accessKey() const;
  std::string secretKey() const;
  // The endpoint by way of a proxy at proxyEndpoint ("http://127.0.0.1:PORT"): Azure keeps the
  // account's path.
  std::string endpointVia(const std::string& proxyEndpoint) const;
  // The path of the bucket in the requests the program sends (as -http-debug shows them): S3
  // "/BUCKET", Azure "/ACCOUNT/CONTAINER".
  std::string bucketPath(const std::string& bucket) const;
  // The options that reach `bucket` at `endpoint`: [-az] -e -a -s -b.
  std::vector<std::string> storeOptions(const std::string& bucket,
                                        const std::string& endpoint) const;
  // The client's commands that make and remove a bucket (the removal with everything in it).
  std::vector<std::string> makeBucketCmd(const std::string& bucket) const;
  std::vector<std::string> dropBucketCmd(const std::string& bucket) const;

  // A metadata name (or "name=value" word) in the store's form, from the S3 form: Azure names
  // are identifiers, so every "-" of the name becomes "_" ("zel-uid" -> "zel_uid").
  std::string metaName(std::string_view s3Form) const;
  // A log word of an operation routine in the store's form: S3's routines log under their own
  // name, Azure's under "az" and the name with a capital ("lookupts" -> "azLookupts").
  std::string logWord(std::string_view s3Word) const;
};

extern const StoreKind kS3Store;
extern const StoreKind kAzureStore;

// Both, for INSTANTIATE_TEST_SUITE_P; the name of a parameter for test names, and for
// GoogleTest's messages.
const std::vector<StoreKind>& bothStores();
std::string storeParamName(const StoreKind& k);
void PrintTo(const StoreKind& k, std::ostream* os);

}  // namespace bf::itest

#include "tests/integration/support/store_kind.h"

#include <cctype>

#include "tests/integration/support/itest.h"

namespace bf::itest {

const StoreKind kS3Store = {"S3", false, "s3", "head", "key"};
const StoreKind kAzureStore = {"Azure", true, "az", "props", "name"};

std::string StoreKind::endpoint() const {
  return az ? storeEnv().azEndpoint : storeEnv().s3Endpoint;
}

std::string StoreKind::accessKey() const {
  return az ? storeEnv().azAccount : storeEnv().s3AccessKey;
}

std::string StoreKind::secretKey() const { return az ? storeEnv().azKey : storeEnv().s3SecretKey; }

std::string StoreKind::endpointVia(const std::string& proxyEndpoint) const {
  if (!az) return proxyEndpoint;
  const std::string& ep = storeEnv().azEndpoint;  // http://127.0.0.1:PORT/ACCOUNT
  const size_t hostEnd = ep.find('/', ep.find("://") + 3);
  return proxyEndpoint + (hostEnd == std::string::npos ? "" : ep.substr(hostEnd));
}

std::string StoreKind::bucketPath(const std::string& bucket) const {
  return endpointVia("") + "/" + bucket;
}

std::vector<std::string> StoreKind::storeOptions(const std::string& bucket,
                                                 const std::string& ep) const {
  std::vector<std::string> a;
  if (az) a.push_back("-az");
  a.insert(a.end(), {"-e", ep, "-a", accessKey(), "-s", secretKey(), "-b", bucket});
  return a;
}

std::vector<std::string> StoreKind::makeBucketCmd(const std::string& bucket) const {
  return {client, "mb", bucket};
}

std::vector<std::string> StoreKind::dropBucketCmd(const std::string& bucket) const {
  if (az) return {client, "rb", bucket};
  return {client, "rb", bucket, "--force"};
}

std::string StoreKind::metaName(std::string_view s3Form) const {
  std::string out(s3Form);
  if (!az) return out;
  const size_t end = out.find('=');
  for (size_t i = 0; i < out.size() && i < end; ++i) {
    if (out[i] == '-') out[i] = '_';
  }
  return out;
}

std::string StoreKind::logWord(std::string_view s3Word) const {
  std::string out(s3Word);
  if (!az || out.empty()) return out;
  out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return "az" + out;
}

const std::vector<StoreKind>& bothStores() {
  static const std::vector<StoreKind> kBoth = {kS3Store, kAzureStore};
  return kBoth;
}

std::string storeParamName(const StoreKind& k) { return k.name; }

void PrintTo(const StoreKind& k, std::ostream* os) { *os << k.name; }

}  // namespace bf::itest

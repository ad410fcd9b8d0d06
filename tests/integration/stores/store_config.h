// The request record of a test that calls an operation routine in-process against one of the
// local stores: endpoint (and region), keys, the runner's retries, a generous header time-out,
// the "full" mode and a request id; the test adds the object, the path and what it checks.
#pragma once

#include <memory>
#include <string>

#include "src/request/config.h"
#include "tests/integration/support/itest.h"

namespace bf::itest {

inline config localStoreConfig(bool az, const std::string& bucket) {
  const StoreEnv& env = storeEnv();
  config c{};
  c.az = az;
  c.endPoint = az ? env.azEndpoint : env.s3Endpoint;
  if (!az) c.region = env.s3Region;
  c.maxRetries = 3;
  c.responseHeaderTimeout = 120;
  c.mode = "full";
  c.bucketName = bucket;
  c.elogInfo = std::make_shared<ErrorLogInfo>();
  c.elogInfo->ReqIdStr = "1";
  c.keyInfo = std::make_shared<keyinfo>();
  c.keyInfo->accessKey = az ? env.azAccount : env.s3AccessKey;
  c.keyInfo->secretKey = az ? env.azKey : env.s3SecretKey;
  return c;
}

}  // namespace bf::itest

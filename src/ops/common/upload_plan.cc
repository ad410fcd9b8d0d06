#include "src/ops/common/upload_plan.h"

namespace bf {
namespace {

constexpr int64_t kLargestPartS3 = 5368709120LL;      // 5 GiB
constexpr int64_t kLargestPartGcs = 5497558138880LL;  // 5 TiB
constexpr int64_t kGcsSinglePartThreshold = 5242880;  // 5 MiB

}  // namespace

UploadPartPlan uploadPartPlan(int64_t size, int64_t maxUploadParts, int64_t partSizeKib, bool gcs) {
  UploadPartPlan p;
  p.maxParts = maxUploadParts > 0 ? maxUploadParts : 1;
  const int64_t largest = gcs ? kLargestPartGcs : kLargestPartS3;
  if (size / p.maxParts > largest) p.maxParts = size / largest + 1;
  p.partSize = partSizeKib * 1024;
  if (gcs && size > kGcsSinglePartThreshold) p.partSize = size;
  return p;
}

}  // namespace bf

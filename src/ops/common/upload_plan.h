// The part plan of an upload on both stores: how many parts (S3) or blocks in flight (Azure) and
// of what size.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>

namespace bf {

// The part limit and part size of an upload of `size` bytes.
struct UploadPartPlan {
  int64_t maxParts = 0;
  int64_t partSize = 0;
};

// maxUploadParts is lowered to size / largest part + 1 when its parts would exceed the largest
// part (5 GiB, with gcs 5 TiB); the part size is partSizeKib KiB, with gcs and more than 5 MiB
// the whole size.
UploadPartPlan uploadPartPlan(int64_t size, int64_t maxUploadParts, int64_t partSizeKib, bool gcs);

}  // namespace bf

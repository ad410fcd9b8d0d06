// The part plan of an upload: S3 part limit and size, and the blocks an Azure upload keeps in
// flight.
#include "src/ops/common/upload_plan.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace bf {
namespace {

// Checks the part limit and part size that uploadPartPlan derives from a file's size, the
// requested limit, a block size in KiB and the gcs switch. Without gcs, the limit is raised when
// the requested parts, at 5 GiB each, cannot hold the file. With gcs, a file above 5 MiB becomes
// one part of its full size and the limit stays.
constexpr int64_t kGiB = 1024LL * 1024 * 1024;
constexpr int64_t kMiB = 1024LL * 1024;

TEST(UploadPartPlan, PartLimitAndPartSize) {
  struct Case {
    const char* name;
    int64_t size, maxParts, kib;
    bool gcs;
    int64_t wantParts, wantPartSize;
  };
  const Case cases[] = {
      {"defaults", 100 * kMiB, 10000, 8192, false, 10000, 8 * kMiB},
      {"one part of at most 5 GiB: 6 GiB needs two", 6 * kGiB, 1, 8192, false, 2, 8 * kMiB},
      {"exactly 5 GiB fits one part", 5 * kGiB, 1, 8192, false, 1, 8 * kMiB},
      {"5 GiB + 1 needs two", 5 * kGiB + 1, 1, 8192, false, 2, 8 * kMiB},
      {"gcs: larger than 5 MiB goes whole", 100 * kMiB, 10000, 8192, true, 10000, 100 * kMiB},
      {"gcs: 5 MiB exactly keeps the block size", 5 * kMiB, 10000, 1024, true, 10000, kMiB},
      {"gcs: 4 MiB keeps the block size", 4 * kMiB, 10000, 1024, true, 10000, kMiB},
      {"gcs: 6 GiB in one part is allowed", 6 * kGiB, 1, 8192, true, 1, 6 * kGiB},
  };
  for (const Case& c : cases) {
    UploadPartPlan p = uploadPartPlan(c.size, c.maxParts, c.kib, c.gcs);
    EXPECT_EQ(p.maxParts, c.wantParts) << c.name;
    EXPECT_EQ(p.partSize, c.wantPartSize) << c.name;
  }
}

// 20 GiB with a limit of 1 gives 5, one more than the quotient 20 / 5. A limit of 8 already covers
// 40 GiB and stays 8.
TEST(AzUploadBlocks, BlocksInFlightGrowOnlyForFilesBeyondFiveGiBPerBlock) {
  struct Case {
    int64_t size, maxUploadParts, want;
  };
  const Case cases[] = {
      {20 * kGiB, 1, 5}, {5 * kGiB, 1, 1}, {5 * kGiB + 1, 1, 2}, {0, 1, 1}, {20 * kGiB, 8, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uploadPartPlan(c.size, c.maxUploadParts, 8192, false).maxParts, c.want)
        << c.size << " bytes, P " << c.maxUploadParts;
  }
}

}  // namespace
}  // namespace bf

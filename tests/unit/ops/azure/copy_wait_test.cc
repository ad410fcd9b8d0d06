// The Azure copy wait's decisions: verdict per status, growing pause, bound.
#include "src/ops/azure/copy_wait.h"

#include <gtest/gtest.h>

#include <chrono>

namespace bf {
namespace {

using std::chrono::milliseconds;
using Action = CopyStep::Action;

TEST(AzCopyWait, StatusDecidesWhetherTheWaitGoesOn) {
  struct Case {
    const char* status;
    Action want;
  };
  // Only the exact lower-case words count: "Success" and the empty status fail just as the unknown
  // "queued" does.
  const Case cases[] = {
      {"success", Action::kDone},   {"pending", Action::kPoll}, {"failed", Action::kFailed},
      {"aborted", Action::kFailed}, {"", Action::kFailed},      {"Success", Action::kFailed},
      {"queued", Action::kFailed},
  };
  for (const auto& c : cases) {
    // Zero elapsed out of 1000 ms keeps the bound from deciding, so the verdict rests on the
    // status alone.
    EXPECT_EQ(nextCopyStep(c.status, 0, milliseconds(0), milliseconds(1000)).action, c.want)
        << '"' << c.status << '"';
  }
}

TEST(AzCopyWait, PauseGrowsFrom50msAndStopsAt2s) {
  // Each pause is 50 ms doubled once per earlier poll: poll 5 gives 1600, and poll 6 would give
  // 3200 but is held at 2000.
  const int64_t want[] = {50, 100, 200, 400, 800, 1600, 2000, 2000};
  for (int poll = 0; poll < 8; ++poll) {
    EXPECT_EQ(copyPollPause(poll).count(), want[poll]) << "poll " << poll;
  }
  EXPECT_EQ(copyPollPause(1000).count(), 2000) << "no overflow after many polls";
}

TEST(AzCopyWait, BoundEndsAPendingCopy) {
  const milliseconds bound(1000);
  // Within the bound the pause is the growing one, shortened so that it ends at the bound.
  EXPECT_EQ(nextCopyStep("pending", 3, milliseconds(0), bound).pause.count(), 400);
  // Poll 3 alone would pause 400 ms, but only 1000 - 900 = 100 ms remain.
  EXPECT_EQ(nextCopyStep("pending", 3, milliseconds(900), bound).pause.count(), 100);
  // Elapsed time equal to the bound is already a time-out, whatever the poll number.
  EXPECT_EQ(nextCopyStep("pending", 3, milliseconds(1000), bound).action, Action::kTimedOut);
  EXPECT_EQ(nextCopyStep("pending", 0, milliseconds(5000), bound).action, Action::kTimedOut);
  // An outcome already known wins over the bound.
  EXPECT_EQ(nextCopyStep("success", 9, milliseconds(5000), bound).action, Action::kDone);
  EXPECT_EQ(nextCopyStep("failed", 9, milliseconds(5000), bound).action, Action::kFailed);
}

TEST(AzCopyWait, BoundFollowsTheRequestsTryTimeOut) {
  EXPECT_EQ(copyWaitBound(8192), std::chrono::minutes(8));
  // This value shows that the argument counts, because 8192 gives the same eight minutes as the
  // default.
  EXPECT_EQ(copyWaitBound(2048), std::chrono::minutes(2));
  EXPECT_EQ(copyWaitBound(1000), std::chrono::minutes(8)) << "no try time-out: the default";
  EXPECT_EQ(copyWaitBound(0), std::chrono::minutes(8));
}

}  // namespace
}  // namespace bf

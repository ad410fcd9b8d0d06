// What only the Azure listing does, against Azurite: the list file is opened (and its header
// written) before the first request, so a refused listing leaves the header behind. The
// behaviour both stores share is in listing_test.cc.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/ops/common/list_file.h"
#include "tests/integration/stores/listing_fixture.h"

namespace bf::itest {
namespace {

using ListingAzure = ListingFixture<AzureStoreTest>;

// A container that does not exist, or a store that cannot be reached: the header stays, and the
// request ends with a file-side status (134) whose message names the file and the failure; the
// key stays out of the log.
TEST_F(ListingAzure, RefusedListingLeavesTheHeader) {
  struct Case {
    const char* name;
    std::string endpoint;  // empty: Azurite
    std::string container;
    std::string failure;
  } cases[] = {
      {"missing container", "", bucket_ + "-missing", " err = RESPONSE 404: ContainerNotFound"},
      {"unreachable store", store().endpointVia("http://127.0.0.1:1"), bucket_,
       "Couldn't connect to server"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    dir_.write("list.txt", "old content that must go\n");
    endpoint_ = tc.endpoint;
    RunOutput r = list("listv2", {"-v", "-vm", "1"}, {}, tc.container);
    endpoint_.clear();
    EXPECT_EQ(r.status, 134) << r.describe();
    EXPECT_EQ(listed(), kHeader);
    // The message holds a line break after the path, which the log line does not show.
    EXPECT_TRUE(contains(r.err, "Unable to write header to the file " + listPath())) << r.err;
    EXPECT_TRUE(contains(r.err, tc.failure)) << r.err;
    EXPECT_FALSE(contains(r.err, stores().azKey)) << "key in the log";
  }
}

}  // namespace
}  // namespace bf::itest

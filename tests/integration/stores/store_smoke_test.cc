// Proves the test harness: both local stores answer, and the independent client can create a
// bucket/container, store an object with user metadata, list it, read it back and remove it.
#include <string>
#include <vector>

#include "tests/integration/support/itest.h"
#include "tests/integration/support/json_value.h"

namespace bf::itest {
namespace {

// The two stores differ only in the client's command names and field names.
struct StoreKind {
  const char* name;
  const char* store;     // client's first argument
  const char* headCmd;   // "head" or "props"
  const char* keyField;  // name of an object in a listing
};

const StoreKind kStores[] = {
    {"S3", "s3", "head", "key"},
    {"Azure", "az", "props", "name"},
};

class StoreSmokeTest : public StoreTest, public ::testing::WithParamInterface<StoreKind> {};

JsonValue parseOrFail(const std::string& text) {
  std::string err;
  auto v = JsonValue::parse(text, &err);
  EXPECT_TRUE(v.has_value()) << err << " in: " << text;
  return v.value_or(JsonValue());
}

TEST_P(StoreSmokeTest, ObjectWithMetadataRoundTrips) {
  const StoreKind& k = GetParam();
  const std::string bucket = uniqueBucketName(std::string("smoke-") + k.store);
  const std::string body = std::string("first line\n") + std::string(1, '\0') + "binary \xff tail";
  ASSERT_EQ(storeClient({k.store, "mb", bucket}).status, 0);

  // One object from standard input, one from a file.
  storeClientOk({k.store, "put", bucket, "dir/obj one", "-", "color=blue", "owner=1000"}, body);
  TempDir tmp;
  const std::string src = tmp.write("src.bin", std::string(70000, 'x'));
  storeClientOk({k.store, "put", bucket, "dir/two", src});

  const std::string back = storeClientOk({k.store, "get", bucket, "dir/obj one", "-"});
  EXPECT_EQ(back, body);
  storeClientOk({k.store, "get", bucket, "dir/two", tmp.file("two.out")});
  EXPECT_EQ(readFile(tmp.file("two.out")), std::string(70000, 'x'));

  JsonValue head = parseOrFail(storeClientOk({k.store, k.headCmd, bucket, "dir/obj one"}));
  EXPECT_EQ(head.str("contentLength"), std::to_string(body.size()));
  const JsonValue* meta = head.get("metadata");
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->str("color"), "blue");
  EXPECT_EQ(meta->str("owner"), "1000");

  JsonValue list = parseOrFail(storeClientOk({k.store, "ls", bucket, "dir/"}));
  std::vector<std::string> names;
  for (const JsonValue& item : list.items()) names.push_back(item.str(k.keyField));
  EXPECT_EQ(names, (std::vector<std::string>{"dir/obj one", "dir/two"}));

  storeClientOk({k.store, "rm", bucket, "dir/obj one"});
  RunOutput gone = storeClient({k.store, k.headCmd, bucket, "dir/obj one"});
  EXPECT_EQ(gone.status, 3) << "a removed object reads as missing: " << gone.describe();

  const std::vector<std::string> drop =
      k.store == std::string("s3") ? std::vector<std::string>{k.store, "rb", bucket, "--force"}
                                   : std::vector<std::string>{k.store, "rb", bucket};
  storeClientOk(drop);
  EXPECT_EQ(storeClient({k.store, "ls", bucket}).status, 3) << "the bucket is gone";
}

TEST_P(StoreSmokeTest, WrongKeyIsRefused) {
  // The stores check signatures: a request signed with another key must not succeed.
  const StoreKind& k = GetParam();
  const std::string bucket = uniqueBucketName(std::string("smoke-key-") + k.store);
  ASSERT_EQ(storeClient({k.store, "mb", bucket}).status, 0);
  RunOptions opts;
  opts.env = {{"BF_S3_SECRET_KEY", "not-the-secret"},
              {"BF_AZ_KEY", "bm90LXRoZS1rZXktbm90LXRoZS1rZXk="}};
  opts.unsetEnv = {"AWS_CA_BUNDLE"};
  RunOutput r = runProgram("node", {stores().clientScript, k.store, "ls", bucket}, opts);
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_EQ(r.out, "");
  storeClientOk({k.store, "rb", bucket});
}

INSTANTIATE_TEST_SUITE_P(Stores, StoreSmokeTest, ::testing::ValuesIn(kStores),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace bf::itest

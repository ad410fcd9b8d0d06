/*
 * Checks where S3 credentials come from: the key pair's spelling selects a mode, and a provider
 * made for that mode fills a Credentials when retrieve() is called. The parsers for a shared
 * credentials file and for flat JSON members are also called directly, with awkward input. The
 * default chain is driven through environment variables and a scripted local metadata server, so
 * the variables have to be in place before the chain's first retrieve(). Failures come back as an
 * Err, in which the tests look for an S3Error.
 */
#include "src/platform/s3/credentials.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "src/errors/store_errors.h"
#include "tests/support/local_server.h"
#include "tests/support/scoped_env.h"

namespace bf {
namespace {

// Both keys decide the mode together. The IAM-Profile marker must match exactly in both, the
// anonymous one in any letter case, and everything else counts as static keys. So "Anonymous" with
// "secret" is an ordinary pair, and so are two empty strings, which are refused later, at
// retrieve().
TEST(Credentials, ModeFromKeys) {
  struct Case {
    const char* access;
    const char* secret;
    CredentialsMode want;
  } cases[] = {
      {"IAM-Profile", "IAM-Profile", CredentialsMode::kDefaultChain},
      {"iam-profile", "IAM-Profile", CredentialsMode::kStatic},  // exact spelling only
      {"IAM-Profile", "secret", CredentialsMode::kStatic},
      {"Anonymous", "anonymous", CredentialsMode::kAnonymous},
      {"aNoNyMoUs", "ANONYMOUS", CredentialsMode::kAnonymous},
      {"Anonymous", "secret", CredentialsMode::kStatic},
      {"Anonymous1", "Anonymous", CredentialsMode::kStatic},
      {"AK", "SK", CredentialsMode::kStatic},
      {"", "", CredentialsMode::kStatic},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(credentialsModeFor(c.access, c.secret), c.want) << c.access << "/" << c.secret;
  }
}

TEST(Credentials, EmptyStaticKeysAreRefused) {
  // The first element spells out std::pair because the list takes its element type from it; the
  // bare braces after it convert to that type.
  for (auto [a, s] : {std::pair{"", "SK"}, {"AK", ""}, {"", ""}}) {
    Credentials c;
    Err e = makeStaticProvider(a, s, "")->retrieve(&c);
    auto* se = findAs<S3Error>(e);
    // ASSERT rather than EXPECT, since the next line dereferences the pointer.
    ASSERT_NE(se, nullptr);
    EXPECT_TRUE(se->emptyCredentials());
  }
  Credentials c;
  ASSERT_EQ(makeStaticProvider("AK", "SK", "TOK")->retrieve(&c), nullptr);
  EXPECT_EQ(c.sessionToken, "TOK");
  ASSERT_EQ(makeAnonymousProvider()->retrieve(&c), nullptr);
  EXPECT_TRUE(c.anonymous);
}

TEST(Credentials, SharedFileProfiles) {
  // The process id keeps test processes running side by side from sharing one file.
  const std::string path = ::testing::TempDir() + "/creds-" + std::to_string(getpid());
  // Deletes the file in its destructor, so that an ASSERT returning early still cleans up. It
  // holds a reference, so path must be declared before it.
  struct Remover {
    const std::string& path;
    ~Remover() { unlink(path.c_str()); }
  } remover{path};
  // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
  // the file before it is read below. The text mixes LF and CRLF endings, and spaces around the
  // equals sign and after a value.
  std::ofstream(path) << "# comment\n[default]\naws_access_key_id = DEF\n"
                         "aws_secret_access_key=DEFSECRET\n\n[other]\r\n"
                         "aws_access_key_id=OTH \r\naws_secret_access_key = OTHSECRET\r\n"
                         "aws_session_token = TOK\r\n[half]\naws_access_key_id=X\n";
  Credentials c;
  ASSERT_TRUE(credentialsFromSharedFile(path, "default", &c));
  EXPECT_EQ(c.accessKey, "DEF");
  EXPECT_EQ(c.secretKey, "DEFSECRET");
  EXPECT_TRUE(c.sessionToken.empty());
  ASSERT_TRUE(credentialsFromSharedFile(path, "other", &c));
  // The line reads "OTH ", then CR and LF; the space and the CR must both be trimmed.
  EXPECT_EQ(c.accessKey, "OTH");
  EXPECT_EQ(c.sessionToken, "TOK");
  // A profile with an access key but no secret counts as not found, just like a missing profile or
  // a missing file.
  EXPECT_FALSE(credentialsFromSharedFile(path, "half", &c));
  EXPECT_FALSE(credentialsFromSharedFile(path, "missing", &c));
  EXPECT_FALSE(credentialsFromSharedFile(path + ".none", "default", &c));
}

TEST(Credentials, JsonMembers) {
  const char* doc = R"({ "Code" : "Success", "Nested": {"AccessKeyId": "no"}, "N": 12,
    "AccessKeyId" : "AK\u0041", "SecretAccessKey":"S\"K\\", "Token": "T" })";
  std::string v;
  ASSERT_TRUE(jsonStringMember(doc, "AccessKeyId", &v));
  EXPECT_EQ(v, "AKA");  // the top-level member, not the nested one
  ASSERT_TRUE(jsonStringMember(doc, "SecretAccessKey", &v));
  EXPECT_EQ(v, "S\"K\\");
  EXPECT_FALSE(jsonStringMember(doc, "Expiration", &v));
  EXPECT_FALSE(jsonStringMember("not json", "Code", &v));
}

// Environment changes are confined to one test; the chain reads them at its first use. Every
// variable the chain reads starts unset (the shared credentials file points nowhere) and is
// put back when the test ends, also when an assertion ends it early.
class ChainEnv : public ::testing::Test {
 protected:
  ChainEnv() {
    // ScopedEnv objects are built in place, and a deque does not move its elements as it grows.
    for (const char* n : kVars) {
      env_.emplace_back(n, std::string_view(n) == "AWS_SHARED_CREDENTIALS_FILE"
                               ? std::optional<std::string>("/nonexistent/credentials")
                               : std::nullopt);
    }
  }
  static constexpr const char* kVars[] = {"AWS_ACCESS_KEY_ID",
                                          "AWS_ACCESS_KEY",
                                          "AWS_SECRET_ACCESS_KEY",
                                          "AWS_SECRET_KEY",
                                          "AWS_SESSION_TOKEN",
                                          "AWS_SHARED_CREDENTIALS_FILE",
                                          "AWS_PROFILE",
                                          "AWS_DEFAULT_PROFILE",
                                          "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                                          "AWS_EC2_METADATA_DISABLED"};
  // One entry per name, so the order in which they are put back does not matter.
  std::deque<testutil::ScopedEnv> env_;
};

TEST_F(ChainEnv, EnvironmentComesFirst) {
  // These locals are destroyed before the fixture, so they restore the fixture's unset state first
  // and the fixture then restores the original values.
  testutil::ScopedEnv accessKey("AWS_ACCESS_KEY_ID", "ENVAK");
  testutil::ScopedEnv secretKey("AWS_SECRET_ACCESS_KEY", "ENVSK");
  testutil::ScopedEnv token("AWS_SESSION_TOKEN", "ENVTOK");
  Credentials c;
  ASSERT_EQ(makeDefaultChainProvider()->retrieve(&c), nullptr);
  EXPECT_EQ(c.accessKey, "ENVAK");
  EXPECT_EQ(c.sessionToken, "ENVTOK");
}

// Walks the whole exchange: a PUT for a token, a GET for the role name, then a GET for that role's
// keys.
TEST_F(ChainEnv, InstanceRoleFromMetadataService) {
  // Declared before the server, whose handler refers to it, so that it outlives the server.
  std::atomic<int> tokenAsks{0};
  testing::LocalServer imds([&](const testing::SeenRequest& r) {
    std::string line = r.head.substr(0, r.head.find("\r\n"));
    if (line == "PUT /latest/api/token HTTP/1.1") {
      ++tokenAsks;
      return testing::httpAnswer(200, "imds-token");
    }
    // Every request but the token PUT must carry the token, so a successful retrieve proves that
    // it was passed on.
    if (r.head.find("X-aws-ec2-metadata-token: imds-token") == std::string::npos) {
      return testing::httpAnswer(401, "");
    }
    if (line == "GET /latest/meta-data/iam/security-credentials/ HTTP/1.1") {
      // The newline must be stripped from the name: the next request line is compared in full, and
      // any other path gets a 404.
      return testing::httpAnswer(200, "the-role\n");
    }
    if (line == "GET /latest/meta-data/iam/security-credentials/the-role HTTP/1.1") {
      return testing::httpAnswer(
          200, R"({"Code":"Success","AccessKeyId":"ROLEAK","SecretAccessKey":"ROLESK",)"
               R"("Token":"ROLETOK","Expiration":"2099-01-01T00:00:00Z"})");
    }
    return testing::httpAnswer(404, "");
  });
  testutil::ScopedEnv endpoint("AWS_EC2_METADATA_SERVICE_ENDPOINT", imds.url(""));
  auto chain = makeDefaultChainProvider();
  Credentials c;
  ASSERT_EQ(chain->retrieve(&c), nullptr);
  EXPECT_EQ(c.accessKey, "ROLEAK");
  EXPECT_EQ(c.secretKey, "ROLESK");
  EXPECT_EQ(c.sessionToken, "ROLETOK");
  ASSERT_EQ(chain->retrieve(&c), nullptr);  // cached until near expiry
  // Two retrievals but one token request: with an expiration far ahead, the second is answered
  // without asking the server again.
  EXPECT_EQ(tokenAsks, 1);
}

TEST_F(ChainEnv, NothingFound) {
  // The fixture has emptied the other sources; switching off the metadata lookup leaves the chain
  // with none.
  testutil::ScopedEnv disabled("AWS_EC2_METADATA_DISABLED", "true");
  Credentials c;
  Err err = makeDefaultChainProvider()->retrieve(&c);
  auto* e = findAs<S3Error>(err);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->code(), "NoCredentialProviders");
  EXPECT_FALSE(e->emptyCredentials());
}

}  // namespace
}  // namespace bf

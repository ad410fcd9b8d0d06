#include "src/platform/http/ca_trust.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace bf {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate (its key was thrown away: only its form matters here).
const char kCert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBhTCCASugAwIBAgIUSWynXaMLqh9KFjHZRLGSJLTZd78wCgYIKoZIzj0EAwIw\n"
    "FzEVMBMGA1UEAwwMdW5pdCB0ZXN0IENBMCAXDTI2MTIxNjA1MjgzM1oYDzIxMjYx\n"
    "MTIyMDUyODMzWjAXMRUwEwYDVQQDDAx1bml0IHRlc3QgQ0EwWTATBgcqhkjOPQIB\n"
    "BggqhkjOPQMBBwNCAATOeM1diGnxID+By3c8ioQRgTbXSHzkddjBPcbJWopbQR4I\n"
    "UfdS6/uzwAmnHPtBkHQ8TJZBxlViycYZeFWL8Qbqo1MwUTAdBgNVHQ4EFgQU43pC\n"
    "0xH6goHz2BJ3amn1YOqQriEwHwYDVR0jBBgwFoAU43pC0xH6goHz2BJ3amn1YOqQ\n"
    "riEwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQDAgNIADBFAiAMNAl2eGVleKRb\n"
    "7mmJG18MMZ6BzZ9YEjQg/Lvmx3VbdAIhAL03YP1PtHESLZ1A5kj5GAi98MBUQmpr\n"
    "J+vka6jA8OgH\n"
    "-----END CERTIFICATE-----\n";

class CaTrustFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ca-trust-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string write(const std::string& name, const std::string& text) const {
    const std::string p = (dir_ / name).string();
    std::ofstream(p) << text;
    return p;
  }
  fs::path dir_;
};

TEST(CaTrust, SourcesFromTheEnvironment) {
  std::map<std::string, std::string> env = {
      {"AWS_CA_BUNDLE", "/a.pem"}, {"SSL_CERT_FILE", "/f.pem"}, {"SSL_CERT_DIR", "/d1:/d2"}};
  auto get = [&env](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  CaSources s3 = caSourcesFrom(get, true);
  ASSERT_EQ(s3.bundles.size(), 2u);
  EXPECT_EQ(s3.bundles[0], (std::pair<std::string, std::string>{"AWS_CA_BUNDLE", "/a.pem"}));
  EXPECT_EQ(s3.bundles[1], (std::pair<std::string, std::string>{"SSL_CERT_FILE", "/f.pem"}));
  EXPECT_EQ(s3.dir, "/d1:/d2");
  CaSources az = caSourcesFrom(get, false);
  ASSERT_EQ(az.bundles.size(), 1u);
  EXPECT_EQ(az.bundles[0].first, "SSL_CERT_FILE");
  // An empty value counts as unset.
  env = {{"AWS_CA_BUNDLE", ""}, {"SSL_CERT_FILE", ""}, {"SSL_CERT_DIR", ""}};
  EXPECT_TRUE(caSourcesFrom(get, true).empty());
}

TEST(CaTrust, UsesTls) {
  EXPECT_FALSE(usesTls("http://h:1"));
  EXPECT_FALSE(usesTls("HTTP://h"));
  EXPECT_TRUE(usesTls("https://h"));
  EXPECT_TRUE(usesTls("h:9000"));  // no scheme: https
  EXPECT_TRUE(usesTls("http:/"));
}

// The given bundles come after the system's, which stays trusted; without a readable system
// bundle only the given ones are.
TEST_F(CaTrustFiles, BundlesJoinTheSystemBundle) {
  const std::string given = write("given.pem", kCert);
  const std::string system = write("system.pem", std::string("# system\n") + kCert);
  CaSources src;
  src.bundles = {{"SSL_CERT_FILE", given}};
  std::shared_ptr<const CaTrust> t;
  ASSERT_EQ(loadCaTrust(src, system, &t), nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->bundle, std::string("# system\n") + kCert + kCert);
  EXPECT_EQ(t->certDir, "");

  ASSERT_EQ(loadCaTrust(src, (dir_ / "none.pem").string(), &t), nullptr);
  EXPECT_EQ(t->bundle, kCert);

  ASSERT_EQ(loadCaTrust(CaSources{}, system, &t), nullptr);
  EXPECT_EQ(t, nullptr) << "nothing given: libcurl's defaults";
}

TEST_F(CaTrustFiles, DirectoriesAreHandedOn) {
  CaSources src;
  src.dirVar = "SSL_CERT_DIR";
  src.dir = dir_.string() + ":" + dir_.string();
  std::shared_ptr<const CaTrust> t;
  ASSERT_EQ(loadCaTrust(src, "", &t), nullptr);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->certDir, src.dir);
  EXPECT_EQ(t->bundle, "") << "the system bundle stays libcurl's default file";
}

// What cannot be read is an error that names the variable, the path and why.
TEST_F(CaTrustFiles, UnreadableSourcesAreErrors) {
  const std::string missing = (dir_ / "missing.pem").string();
  const std::string text = write("text.pem", "not a certificate\n");
  const std::string good = write("good.pem", kCert);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> bundles;
    std::string dir;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing",
       {{"AWS_CA_BUNDLE", missing}},
       "",
       "cannot read the CA bundle AWS_CA_BUNDLE=" + missing + ": No such file or directory"},
      {"no certificate",
       {{"SSL_CERT_FILE", text}},
       "",
       "the CA bundle SSL_CERT_FILE=" + text + " holds no PEM certificate"},
      {"a directory",
       {{"SSL_CERT_FILE", dir_.string()}},
       "",
       "cannot read the CA bundle SSL_CERT_FILE=" + dir_.string() + ": Is a directory"},
      {"second bundle",
       {{"AWS_CA_BUNDLE", good}, {"SSL_CERT_FILE", missing}},
       "",
       "cannot read the CA bundle SSL_CERT_FILE="},
      {"directory missing",
       {},
       dir_.string() + ":" + missing,
       "cannot read the CA directory SSL_CERT_DIR=" + dir_.string() + ":" + missing + ": " +
           missing + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaSources src;
    src.bundles = c.bundles;
    if (!c.dir.empty()) {
      src.dirVar = "SSL_CERT_DIR";
      src.dir = c.dir;
    }
    std::shared_ptr<const CaTrust> t;
    Err e = loadCaTrust(src, "", &t);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text().substr(0, c.want.size()), c.want);
    EXPECT_EQ(t, nullptr);
  }
}

}  // namespace
}  // namespace bf

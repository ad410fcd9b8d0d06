#include "src/platform/http/ca_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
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
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0) << p;
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      ::close(fd);
    }
    return p;
  }
  fs::path dir_;
};

// Whether the trust's store verifies kCert (a self-signed authority: trusted exactly when the
// store holds it).
bool trustsTheCert(const CaTrust& trust) {
  BIO* bio = BIO_new_mem_buf(kCert, -1);
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = cert != nullptr && ctx != nullptr &&
            X509_STORE_CTX_init(ctx, trust.store(), cert, nullptr) == 1 &&
            X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_free(cert);
  return ok;
}

// The name under which a directory of hashed certificates holds kCert.
std::string hashedName() {
  BIO* bio = BIO_new_mem_buf(kCert, -1);
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert));
  X509_free(cert);
  return name;
}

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

// The store trusts what is given and what the system holds, each on its own; without either
// the certificate is refused.
TEST_F(CaTrustFiles, TrustsGivenAndSystemAuthorities) {
  const std::string given = write("given.pem", kCert);
  const std::string system = write("system.pem", std::string("# system\n") + kCert);
  const std::string other = write("other.pem", "# no certificate here\n");
  fs::create_directories(dir_ / "hashed");
  write("hashed/" + hashedName(), kCert);
  const std::string hashed = (dir_ / "hashed").string();
  const std::string empty = dir_.string();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> bundles;
    std::string dir;
    CaDefaults system;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"given bundle", {{"SSL_CERT_FILE", given}}, "", {other, empty}, true},
      {"given bundle, unreadable system bundle",
       {{"AWS_CA_BUNDLE", given}},
       "",
       {(dir_ / "none.pem").string(), ""},
       true},
      {"given directory", {}, empty + ":" + hashed, {other, ""}, true},
      {"system bundle", {}, "", {system, ""}, true},
      {"system directory", {}, "", {"", hashed}, true},
      {"nothing holds it", {}, empty, {other, empty}, false},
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
    ASSERT_EQ(loadCaTrust(src, c.system, &t), nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(trustsTheCert(*t), c.trusted);
  }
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
    Err e = loadCaTrust(src, CaDefaults{}, &t);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->text().substr(0, c.want.size()), c.want);
    EXPECT_EQ(t, nullptr);
  }
}

}  // namespace
}  // namespace bf

#include "src/platform/http/ca_trust.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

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
// store holds it and its trust settings, if any, allow it), as a TLS client checks a server.
bool trustsTheCert(const CaTrust& trust) {
  BIO* bio = BIO_new_mem_buf(kCert, -1);
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  bool ok = cert != nullptr && ctx != nullptr &&
            X509_STORE_CTX_init(ctx, trust.store(), cert, nullptr) == 1 &&
            X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER) == 1 &&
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

// Gives cert a subject key identifier of its own, which kCert's authority key identifier does
// not name: a search for kCert's issuer then passes over cert.
bool addKeyId(X509* cert) {
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  const unsigned char bytes[] = {1, 2, 3, 4, 5, 6, 7, 8};
  const bool ok =
      id != nullptr && ASN1_OCTET_STRING_set(id, bytes, sizeof bytes) == 1 &&
      X509_add1_ext_i2d(cert, NID_subject_key_identifier, id, 0, X509V3_ADD_DEFAULT) == 1;
  ASN1_OCTET_STRING_free(id);
  return ok;
}

// A self-signed certificate named cn with a key of its own; under kCert's name ("unit test CA")
// it is not kCert's issuer, though a search by name finds it.
std::string selfSigned(const char* cn) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  std::string pem;
  X509_NAME* name = X509_NAME_new();
  if (key != nullptr && cert != nullptr && name != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(cn), -1, -1, 0) == 1 &&
      X509_set_version(cert, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(cert), 7) == 1 &&
      X509_set_subject_name(cert, name) == 1 && X509_set_issuer_name(cert, name) == 1 &&
      X509_gmtime_adj(X509_getm_notBefore(cert), -3600) != nullptr &&
      X509_gmtime_adj(X509_getm_notAfter(cert), 3600) != nullptr &&
      X509_set_pubkey(cert, key) == 1 && addKeyId(cert) && X509_sign(cert, key, EVP_sha256()) > 0) {
    BIO* out = BIO_new(BIO_s_mem());
    if (PEM_write_bio_X509(out, cert) == 1) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(out, &data);
      pem.assign(data, static_cast<size_t>(n));
    }
    BIO_free(out);
  }
  X509_NAME_free(name);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

// A bundle is parsed only when a verification needs a certificate of a name it holds; the
// system bundle is then searched even when a given bundle holds a certificate of the same name
// that does not verify the chain.
TEST_F(CaTrustFiles, BundlesAreParsedWhenAChainNeedsThem) {
  const std::string sameName = selfSigned("unit test CA");
  const std::string otherName = selfSigned("another CA");
  ASSERT_FALSE(sameName.empty());
  ASSERT_FALSE(otherName.empty());
  const std::string system = write("system.pem", otherName + kCert);
  const std::string given = write("given.pem", sameName);
  const std::string givenCert = write("cert.pem", kCert);
  const std::string unrelated = write("unrelated.pem", otherName);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> bundles;
    std::string systemBundle;
    int loaded;  // certificates in the store after verifying (none before)
  };
  const std::vector<Case> cases = {
      {"system bundle only", {}, system, 2},
      {"given bundle holds another of the same name", {{"SSL_CERT_FILE", given}}, system, 3},
      {"the system bundle named again", {{"SSL_CERT_FILE", system}}, system, 2},
      {"given bundle holds it: the system bundle stays unparsed",
       {{"AWS_CA_BUNDLE", givenCert}},
       unrelated,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaSources src;
    src.bundles = c.bundles;
    std::shared_ptr<const CaTrust> t;
    ASSERT_EQ(loadCaTrust(src, CaDefaults{c.systemBundle, ""}, &t), nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(t->store())), 0);
    EXPECT_TRUE(trustsTheCert(*t));
    EXPECT_TRUE(trustsTheCert(*t));  // and again, with whatever was parsed
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(t->store())), c.loaded);
  }
}

// kCert's DER form.
std::string certDer() {
  BIO* bio = BIO_new_mem_buf(kCert, -1);
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  const int n = cert == nullptr ? -1 : i2d_X509(cert, &der);
  std::string out = n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : "";
  OPENSSL_free(der);
  X509_free(cert);
  return out;
}

// A PEM block of that type holding der.
std::string pemBlock(const char* type, const std::string& der) {
  BIO* out = BIO_new(BIO_s_mem());
  std::string pem;
  if (PEM_write_bio(out, type, "", reinterpret_cast<const unsigned char*>(der.data()),
                    static_cast<long>(der.size())) > 0) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(out, &data);
    pem.assign(data, static_cast<size_t>(n));
  }
  BIO_free(out);
  return pem;
}

// The certificate of pem (kCert by default) in the "TRUSTED CERTIFICATE" form that
// `openssl x509 -trustout` writes, with the trust settings that settings gives it (none: the
// form alone).
std::string trustedForm(void (*settings)(X509*), const std::string& pem = kCert) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  std::string trusted;
  if (cert != nullptr) {
    if (settings != nullptr) settings(cert);
    BIO* out = BIO_new(BIO_s_mem());
    if (PEM_write_bio_X509_AUX(out, cert) == 1) {
      char* data = nullptr;
      const long n = BIO_get_mem_data(out, &data);
      trusted.assign(data, static_cast<size_t>(n));
    }
    BIO_free(out);
  }
  X509_free(cert);
  return trusted;
}

const std::string kEmptySequence("\x30\x00", 2);

void trustFor(X509* cert, int nid) { X509_add1_trust_object(cert, OBJ_nid2obj(nid)); }

// Bundles in the forms that libcurl reads: the trusted form is read with its trust settings,
// which decide, as they do for libcurl, whether the authority vouches for servers. Nothing is
// parsed before a chain needs it.
TEST_F(CaTrustFiles, TrustedCertificateForm) {
  struct Case {
    const char* name;
    std::string text;
    bool trusted;
  };
  const std::vector<Case> cases = {
      {"trusted form without settings", trustedForm(nullptr), true},
      {"trusted form with an alias", trustedForm([](X509* c) {
         X509_alias_set1(c, reinterpret_cast<const unsigned char*>("test CA"), -1);
       }),
       true},
      {"trusted for server authentication",
       trustedForm([](X509* c) { trustFor(c, NID_server_auth); }), true},
      {"trusted for e-mail only", trustedForm([](X509* c) { trustFor(c, NID_email_protect); }),
       false},
      {"rejected for server authentication",
       trustedForm([](X509* c) { X509_add1_reject_object(c, OBJ_nid2obj(NID_server_auth)); }),
       false},
      {"the old header", pemBlock("X509 CERTIFICATE", certDer()), true},
      {"empty settings", pemBlock("TRUSTED CERTIFICATE", certDer() + kEmptySequence), true},
      {"after another authority in the trusted form",
       "# two authorities\n" + trustedForm(nullptr, selfSigned("another CA")) +
           trustedForm(nullptr),
       true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ASSERT_NE(c.text.find("-----BEGIN"), std::string::npos);
    const std::string path = write("trusted" + std::to_string(i) + ".pem", c.text);
    CaSources src;
    src.bundles = {{"SSL_CERT_FILE", path}};
    std::shared_ptr<const CaTrust> t;
    Err e = loadCaTrust(src, CaDefaults{}, &t);
    ASSERT_EQ(e, nullptr) << e->text();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(t->store())), 0);
    EXPECT_EQ(trustsTheCert(*t), c.trusted);
  }
}

// A named bundle with a block that is no readable certificate, before or after good ones, is
// refused with the name of the variable, the path and the block; the system's bundle keeps the
// certificates it can read.
TEST_F(CaTrustFiles, CorruptBundles) {
  const std::string der = certDer();
  ASSERT_FALSE(der.empty());
  std::string noLine = kCert;  // a whole line of base64 gone: still base64, no longer DER
  const size_t second = noLine.find('\n', noLine.find('\n') + 1) + 1;
  noLine.erase(second, noLine.find('\n', second) + 1 - second);
  std::string badChar = kCert;
  badChar[40] = '*';
  std::string noEnd = kCert;
  noEnd.erase(noEnd.find("-----END"));
  std::string badEnd = kCert;
  badEnd.replace(badEnd.find("-----END CERTIFICATE"), 20, "-----END CERTIFICAT");
  struct Case {
    const char* name;
    std::string text;
    int block;          // the block named in the error
    bool systemTrusts;  // whether kCert is trusted from it as the system's bundle
  };
  const std::vector<Case> cases = {
      {"a line missing", noLine + kCert, 1, true},
      {"not base64", badChar + kCert, 1, false},  // nothing after it can be read
      {"a wrong end line", badEnd + kCert, 1, false},
      {"not DER", pemBlock("CERTIFICATE", "\x30\x03\x02\x01"), 1, false},
      {"bytes after the certificate", pemBlock("CERTIFICATE", der + kEmptySequence) + kCert, 1,
       true},
      {"cut short", pemBlock("CERTIFICATE", der.substr(0, der.size() - 1)) + kCert, 1, true},
      {"trusted form with broken settings",
       pemBlock("TRUSTED CERTIFICATE", der + "\x30\x05\x0c\x01") + kCert, 1, true},
      {"after a good one", std::string(kCert) + "\n" + noLine, 2, true},
      {"no end line after a good one", std::string(kCert) + noEnd, 2, true},
      {"after another kind of block",
       pemBlock("X509 CRL", kEmptySequence) + pemBlock("TRUSTED CERTIFICATE", kEmptySequence), 2,
       false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string path = write("corrupt" + std::to_string(i) + ".pem", c.text);
    CaSources src;
    src.bundles = {{"AWS_CA_BUNDLE", path}};
    std::shared_ptr<const CaTrust> t;
    Err e = loadCaTrust(src, CaDefaults{}, &t);
    ASSERT_NE(e, nullptr);
    const std::string want = "the CA bundle AWS_CA_BUNDLE=" + path + " is corrupt: PEM block " +
                             std::to_string(c.block) + " ";
    EXPECT_EQ(e->text().substr(0, want.size()), want) << e->text();
    EXPECT_EQ(t, nullptr);

    // As the system's bundle, whatever can be read of it is trusted.
    Err sys = loadCaTrust(CaSources{}, CaDefaults{path, ""}, &t);
    ASSERT_EQ(sys, nullptr) << sys->text();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(trustsTheCert(*t), c.systemTrusts);
  }
}

// Handshakes run at once in the request server: the first searches that need a bundle parse it
// once between them, and every one of them is trusted.
TEST_F(CaTrustFiles, ConcurrentVerificationsParseABundleOnce) {
  const std::string system = write("system.pem", selfSigned("another CA") + kCert);
  std::shared_ptr<const CaTrust> t;
  ASSERT_EQ(loadCaTrust(CaSources{}, CaDefaults{system, ""}, &t), nullptr);
  ASSERT_NE(t, nullptr);
  std::atomic<int> trusted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (trustsTheCert(*t)) ++trusted;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(trusted.load(), 4);
  EXPECT_EQ(sk_X509_OBJECT_num(X509_STORE_get0_objects(t->store())), 2);
}

}  // namespace
}  // namespace bf

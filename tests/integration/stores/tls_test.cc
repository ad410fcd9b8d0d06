// Both stores over HTTPS, through the TLS fronts that tests/stores/up.sh puts before them with a
// CA of the run's own: the CA given each way users give it (and the request refused without
// it), a bundle that cannot be read, -t against a certificate for another host name, and an S3
// bucket in the host name under .localhost. The store suites that run once more over HTTPS
// (the "https" label) cover the operations themselves.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "tests/integration/stores/store_ops_fixture.h"

namespace bf::itest {
namespace {

// Every way of naming a CA, removed from a run unless the case sets it.
const std::vector<std::string> kTrustVars = {"AWS_CA_BUNDLE", "SSL_CERT_FILE", "SSL_CERT_DIR"};

class Tls : public StoreParamTest {
 protected:
  std::string tag() const override { return "tls"; }
  void SetUp() override {
    StoreParamTest::SetUp();
    endpoint_ = store().az ? stores().azHttpsEndpoint : stores().s3HttpsEndpoint;
  }
  // The program with exactly the trust variables given, logging its error lines.
  RunOutput runTrusting(const std::vector<std::pair<std::string, std::string>>& trust,
                        std::vector<std::string> a) const {
    RunOptions o;
    o.unsetEnv = kTrustVars;
    o.env = trust;
    a.insert(a.begin(), {"-v", "-vm", "1"});
    return run(a, {}, o);
  }
};

// The run's CA is trusted the ways each store takes, and only then; a named bundle or
// directory that cannot be read, or a bundle with a corrupt certificate, refuses the request
// (156) instead of falling back.
TEST_P(Tls, CaGivenEachSupportedWay) {
  const std::string& ca = stores().testCa;
  const std::string notPem = dir_.write("not-a-bundle.pem", "no certificate here\n");
  // The CA as `openssl x509 -trustout` writes it ("TRUSTED CERTIFICATE"), which curl reads.
  const std::string trusted = dir_.file("trusted.pem");
  RunOutput made = runProgram("openssl", {"x509", "-in", ca, "-trustout", "-out", trusted});
  ASSERT_EQ(made.status, 0) << made.describe();
  ASSERT_NE(readFile(trusted).find("BEGIN TRUSTED CERTIFICATE"), std::string::npos);
  // A copy of the CA that lost a line of its base64, then the CA itself.
  std::string broken = readFile(ca);
  const size_t line = broken.find('\n', broken.find('\n') + 1) + 1;
  broken.erase(line, broken.find('\n', line) + 1 - line);
  const std::string corrupt = dir_.write("corrupt.pem", broken + readFile(ca));
  const std::string refused = "not verified: SSL certificate problem";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> trust;
    int s3Status, azStatus;
    std::string text;  // in the error output
  };
  const std::vector<Case> cases = {
      {"none", {}, 235, 235, refused},
      {"AWS_CA_BUNDLE (S3 only)", {{"AWS_CA_BUNDLE", ca}}, 0, 235, ""},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", ca}}, 0, 0, ""},
      {"SSL_CERT_FILE in the trusted form", {{"SSL_CERT_FILE", trusted}}, 0, 0, ""},
      {"AWS_CA_BUNDLE in the trusted form", {{"AWS_CA_BUNDLE", trusted}}, 0, 235, refused},
      {"SSL_CERT_FILE with a corrupt certificate before the CA",
       {{"SSL_CERT_FILE", corrupt}},
       156,
       156,
       "the CA bundle SSL_CERT_FILE=" + corrupt + " is corrupt: PEM block 1 "},
      {"SSL_CERT_DIR", {{"SSL_CERT_DIR", stores().testCaDir}}, 0, 0, ""},
      {"SSL_CERT_DIR list", {{"SSL_CERT_DIR", dir_.path() + ":" + stores().testCaDir}}, 0, 0, ""},
      {"empty SSL_CERT_FILE is unset", {{"SSL_CERT_FILE", ""}}, 235, 235, refused},
      {"missing SSL_CERT_FILE",
       {{"SSL_CERT_FILE", dir_.file("missing.pem")}},
       156,
       156,
       "cannot read the CA bundle SSL_CERT_FILE=" + dir_.file("missing.pem") +
           ": No such file or directory"},
      {"SSL_CERT_FILE without a certificate",
       {{"SSL_CERT_FILE", notPem}},
       156,
       156,
       "the CA bundle SSL_CERT_FILE=" + notPem + " holds no PEM certificate"},
      {"SSL_CERT_FILE names a directory",
       {{"SSL_CERT_FILE", stores().testCaDir}},
       156,
       156,
       "Is a directory"},
      {"missing SSL_CERT_DIR",
       {{"SSL_CERT_DIR", dir_.file("nodir")}},
       156,
       156,
       "cannot read the CA directory SSL_CERT_DIR="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOutput r = runTrusting(c.trust, args("blookup"));
    EXPECT_EQ(r.status, store().az ? c.azStatus : c.s3Status) << r.describe();
    if (r.status != 0 && !c.text.empty()) {
      EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    }
  }
  // An unreadable AWS_CA_BUNDLE only concerns S3.
  RunOutput r = runTrusting({{"AWS_CA_BUNDLE", dir_.file("missing.pem")}, {"SSL_CERT_FILE", ca}},
                            args("blookup"));
  EXPECT_EQ(r.status, store().az ? 0 : 156) << r.describe();
}

// With the CA given, a download, an upload and a listing work over HTTPS, and the refusal of
// an untrusted certificate names the host.
TEST_P(Tls, TransfersWithTheCaAndTheRefusalNamesTheHost) {
  put("in", "bytes over TLS");
  const std::vector<std::pair<std::string, std::string>> trust = {
      {"SSL_CERT_FILE", stores().testCa}};
  const std::string got = dir_.file("got");
  RunOutput r = runTrusting(trust, objectArgs("download", "in", got));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(got), "bytes over TLS");

  const std::string sent = dir_.write("sent", std::string(3 << 20, 's'));
  r = runTrusting(trust, objectArgs("upload", "out", sent));
  ASSERT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(body("out"), std::string(3 << 20, 's'));

  const std::string list = dir_.file("list");
  r = runTrusting(trust, args("listv2", {"-p", list}));
  ASSERT_EQ(r.status, 0) << r.describe();
  const std::string listed = readFile(list);
  EXPECT_NE(listed.find("in"), std::string::npos) << listed;
  EXPECT_NE(listed.find("out"), std::string::npos) << listed;

  r = runTrusting({}, objectArgs("download", "in", got));
  EXPECT_EQ(r.status, 235) << r.describe();
  const std::string host = endpoint_.substr(0, endpoint_.find('/', endpoint_.find("://") + 3));
  EXPECT_NE(r.err.find("certificate of " + host + " not verified"), std::string::npos) << r.err;

  // The refusal drops the cached connection with the usual line, and the debug line after it
  // says that it was TLS, not the keys.
  RunOptions o;
  o.unsetEnv = kTrustVars;
  std::vector<std::string> a = objectArgs("download", "in", got);
  a.insert(a.begin(), {"-v", "-vm", "2"});
  r = run(a, {}, o);
  EXPECT_EQ(r.status, 235) << r.describe();
  const std::string fixed = store().az ? "Clear Azure cache" : "Invalid keys, clear session cache";
  const std::string why =
      (store().az ? "Azure cache cleared after " : "Session cache cleared after ") +
      std::string("a TLS failure; the keys were not refused");
  ASSERT_NE(r.err.find(fixed), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(why, r.err.find(fixed)), std::string::npos) << r.err;
}

BF_INSTANTIATE_ON_BOTH_STORES(Tls);

class S3Tls : public S3StoreTest {
 protected:
  std::string tag() const override { return "tls"; }
};

// A certificate for another host name is refused even from a trusted CA; -t turns the check
// off, and then a bundle that cannot be read is not even read.
TEST_F(S3Tls, DisabledVerificationAcceptsACertificateForAnotherName) {
  endpoint_ = stores().s3OtherNameEndpoint;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string bundle;
    int status;
  };
  const std::vector<Case> cases = {
      {"checked", {}, stores().testCa, 235},
      {"-t", {"-t"}, stores().testCa, 0},
      {"-t, unreadable bundle", {"-t"}, dir_.file("missing.pem"), 0},
      {"-t, no CA", {"-t"}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.unsetEnv = kTrustVars;
    if (!c.bundle.empty()) o.env = {{"SSL_CERT_FILE", c.bundle}};
    std::vector<std::string> extra = {"-v", "-vm", "1"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    RunOutput r = run(args("blookup", extra), {}, o);
    EXPECT_EQ(r.status, c.status) << r.describe();
    if (c.status != 0) {
      EXPECT_NE(r.err.find("no alternative certificate subject name matches"), std::string::npos)
          << r.err;
    }
  }
}

// The bucket in the host name (-vhb) under .localhost, over HTTPS: upload, head and download.
TEST_F(S3Tls, BucketInTheHostNameUnderLocalhost) {
  const std::string bucket = stores().vhbBucket;
  storeClient({"s3", "rb", bucket, "--force"});  // a left-over of a broken run
  ASSERT_EQ(storeClient({"s3", "mb", bucket}).status, 0);
  endpoint_ = stores().s3HttpsEndpoint;
  RunOptions o;
  o.unsetEnv = kTrustVars;
  o.env = {{"SSL_CERT_FILE", stores().testCa}};
  const std::string sent = dir_.write("sent", "in the host name");
  RunOutput r = run(args("upload", {"-vhb", "-o", "v/k", "-p", sent}, bucket), {}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(storeClientOk({"s3", "get", bucket, "v/k", "-"}), "in the host name");
  const std::string got = dir_.file("got");
  r = run(args("download", {"-vhb", "-o", "v/k", "-p", got}, bucket), {}, o);
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_EQ(readFile(got), "in the host name");
  r = run(args("download", {"-vhb", "-o", "v/k", "-p", got, "-http-debug"}, bucket), {}, o);
  EXPECT_NE(r.out.find(bucket + ".localhost"), std::string::npos) << "not in the host name";
  storeClient({"s3", "rb", bucket, "--force"});
}

}  // namespace
}  // namespace bf::itest

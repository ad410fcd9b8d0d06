#include "src/platform/http/debug_redact.h"

#include <gtest/gtest.h>

namespace bf {
namespace {

TEST(Redactor, HeaderLines) {
  Redactor r({"Authorization", "X-Amz-Security-Token"}, {"SeCrEt", "SeCrEtLonger"});
  struct Case {
    std::string in, want;
  };
  std::vector<Case> cases = {
      {"Authorization: AWS4 Signature=abc\r\n", "Authorization: [REDACTED]\r\n"},
      {"authorization:x", "authorization: [REDACTED]"},
      {"x-amz-security-token: FwoG", "x-amz-security-token: [REDACTED]"},
      {"X-Other: fine", "X-Other: fine"},
      {"X-Echo: SeCrEtLonger and SeCrEt", "X-Echo: [REDACTED] and [REDACTED]"},
      {"X-Case: secret", "X-Case: secret"},  // secrets match exactly
      {"GET /path HTTP/1.1", "GET /path HTTP/1.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(r.headerLine(c.in), c.want) << c.in;
}

TEST(Redactor, BlocksAndEmptySecrets) {
  Redactor r({"authorization"}, {"", "k3y"});
  EXPECT_EQ(r.headerBlock("PUT / HTTP/1.1\r\nAuthorization: s\r\nX-A: k3y\r\n\r\n"),
            "PUT / HTTP/1.1\r\nAuthorization: [REDACTED]\r\nX-A: [REDACTED]\r\n\r\n");
  EXPECT_EQ(r.text("no secrets here"), "no secrets here");  // empty secret ignored
}

}  // namespace
}  // namespace bf

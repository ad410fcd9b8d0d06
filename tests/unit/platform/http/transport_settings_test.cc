#include "src/platform/http/transport_settings.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <string>

namespace bf {
namespace {

// Both cipher orders must be lists that OpenSSL takes whole: a misspelt suite would make every
// TLS connection fail before its handshake.
TEST(TlsCipherOrder, OpenSslTakesBothOrdersAndTheirFirstChoice) {
  struct Case {
    bool aes;
    const char* firstTls13;
  };
  for (const Case c :
       {Case{true, "TLS_AES_128_GCM_SHA256"}, Case{false, "TLS_CHACHA20_POLY1305_SHA256"}}) {
    SCOPED_TRACE(c.aes ? "with AES instructions" : "without");
    const TlsCipherOrder order = tlsCipherOrder(c.aes);
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx, order.tls12), 1);
    EXPECT_EQ(SSL_CTX_set_ciphersuites(ctx, order.tls13), 1);
    STACK_OF(SSL_CIPHER)* offered = SSL_CTX_get_ciphers(ctx);
    ASSERT_GT(sk_SSL_CIPHER_num(offered), 0);
    // OpenSSL offers the TLS 1.3 suites first, in the given order.
    EXPECT_EQ(std::string(SSL_CIPHER_standard_name(sk_SSL_CIPHER_value(offered, 0))), c.firstTls13);
    SSL_CTX_free(ctx);
  }
}

}  // namespace
}  // namespace bf

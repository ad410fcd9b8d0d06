// SHA-256 and HMAC-SHA256, built on OpenSSL's direct SHA-256 functions: published
// vectors, and agreement with OpenSSL's own HMAC around the block-size boundaries of key and
// data, where a hand-built HMAC goes wrong (key padding, hashing of long keys).
#include "src/util/sha256.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <string>

namespace bf {
namespace {

TEST(SigningDigest, Sha256PublishedVectors) {
  struct Case {
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Two blocks: the length no longer fits beside the padding of the first.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sha256Hex(c.data), c.hex) << c.data.size() << " bytes";
  }
}

TEST(SigningDigest, HmacPublishedVectors) {
  struct Case {
    const char* name;
    std::string key;
    std::string data;
    const char* hex;
  };
  const Case cases[] = {
      {"short key", std::string(20, '\x0b'), "Hi There",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"text key", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"binary data", std::string(20, '\xaa'), std::string(50, '\xdd'),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {"key longer than a block", std::string(131, '\xaa'),
       "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {"key and data longer than a block", std::string(131, '\xaa'),
       "This is a test using a larger than block-size key and a larger than block-size data. The "
       "key needs to be hashed before being used by the HMAC algorithm.",
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hexEncode(hmacSha256(c.key, c.data)), c.hex) << c.name;
  }
}

std::string opensslHmac(const std::string& key, const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), md, &len);
  return std::string(reinterpret_cast<char*>(md), len);
}

TEST(SigningDigest, HmacMatchesOpenSslAroundBlockBoundaries) {
  // A secret key reaches the first HMAC as "AWS4" + secret, so every key length can occur.
  for (size_t keyLen : {0, 1, 63, 64, 65, 200}) {
    for (size_t dataLen : {0, 55, 56, 64, 119, 1000}) {
      std::string key(keyLen, '\0');
      std::string data(dataLen, '\0');
      for (size_t i = 0; i < keyLen; ++i) key[i] = static_cast<char>(i * 7 + 1);
      for (size_t i = 0; i < dataLen; ++i) data[i] = static_cast<char>(i * 13 + 5);
      EXPECT_EQ(hexEncode(hmacSha256(key, data)), hexEncode(opensslHmac(key, data)))
          << "key " << keyLen << " bytes, data " << dataLen << " bytes";
    }
  }
}

}  // namespace
}  // namespace bf

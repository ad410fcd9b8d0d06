#include "src/platform/azure/shared_key.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include "src/util/ascii.h"
#include "src/util/base64.h"
#include "src/util/sha256.h"

namespace bf::azure {

namespace {

// Header-name order of the service's canonicalization. The service sorts names the way a
// culture-aware comparison does: punctuation before digits before letters, "_" first of all.
// Plain byte order disagrees where one name has "_" and the other a digit ("i_" vs "i0"),
// which metadata names in the "_" form can produce. Names are compared lower-cased.
int nameRank(unsigned char c) {
  if (c == '_') return 1;
  if (c == '-') return 2;
  if (std::isalnum(c)) return 0x100 + c;
  return 0x10 + c;  // other punctuation: before digits and letters, by byte
}

bool headerNameLess(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    int ra = nameRank(static_cast<unsigned char>(a[i]));
    int rb = nameRank(static_cast<unsigned char>(b[i]));
    if (ra != rb) return ra < rb;
  }
  return a.size() < b.size();
}

}  // namespace

AccountKey::~AccountKey() {
  if (!bytes_.empty()) OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

Err AccountKey::decode(std::string_view base64, AccountKey* out) {
  std::vector<uint8_t> bytes;
  if (base64.empty() || !base64Decode(base64, &bytes)) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    return newError("illegal base64 data in the account key");
  }
  AccountKey k;
  k.bytes_ = std::move(bytes);
  *out = std::move(k);
  return nullptr;
}

std::string stringToSign(const SignRequest& req) {
  // Standard headers by lower-case name; a later duplicate replaces an earlier one.
  std::map<std::string, std::string> std_;
  // x-ms- headers: lower-case name -> values in order of appearance.
  std::vector<std::pair<std::string, std::string>> ms;
  for (const auto& [name, value] : req.headers) {
    std::string n = asciiLower(trimBlanks(name));
    if (n.rfind("x-ms-", 0) == 0) {
      std::string v(trimBlanks(value));
      auto it = std::find_if(ms.begin(), ms.end(), [&](const auto& p) { return p.first == n; });
      if (it == ms.end()) {
        ms.emplace_back(n, v);
      } else {
        it->second += "," + v;
      }
    } else {
      std_[n] = std::string(trimBlanks(value));
    }
  }
  auto get = [&](const char* n) -> std::string {
    auto it = std_.find(n);
    return it == std_.end() ? std::string() : it->second;
  };

  std::string s = req.method;
  s += '\n';
  s += get("content-encoding") + '\n';
  s += get("content-language") + '\n';
  std::string len = get("content-length");
  s += (len == "0" ? std::string() : len) + '\n';
  s += get("content-md5") + '\n';
  s += get("content-type") + '\n';
  s += get("date") + '\n';
  s += get("if-modified-since") + '\n';
  s += get("if-match") + '\n';
  s += get("if-none-match") + '\n';
  s += get("if-unmodified-since") + '\n';
  s += get("range") + '\n';

  std::stable_sort(ms.begin(), ms.end(),
                   [](const auto& a, const auto& b) { return headerNameLess(a.first, b.first); });
  for (const auto& [n, v] : ms) s += n + ':' + v + '\n';

  s += '/' + req.account + (req.encodedPath.empty() ? std::string("/") : req.encodedPath);
  // Query: lower-case names in byte order; several values of one name sorted and joined.
  std::map<std::string, std::vector<std::string>> q;
  for (const auto& [name, value] : req.query) q[asciiLower(name)].push_back(value);
  for (auto& [name, values] : q) {
    std::sort(values.begin(), values.end());
    s += '\n' + name + ':';
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) s += ',';
      s += values[i];
    }
  }
  return s;
}

std::string signString(std::string_view text, const AccountKey& key) {
  const std::vector<uint8_t>& k = key.bytes();
  return base64Encode(
      hmacSha256(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()), text));
}

std::string authorizationValue(const SignRequest& req, const AccountKey& key) {
  return "SharedKey " + req.account + ":" + signString(stringToSign(req), key);
}

}  // namespace bf::azure

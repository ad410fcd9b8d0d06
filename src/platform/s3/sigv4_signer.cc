#include "src/platform/s3/sigv4_signer.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <vector>

#include "src/util/ascii.h"

namespace bf {
namespace {

// Trims the value and folds runs of spaces into one, as the canonical form asks.
std::string canonicalValue(std::string_view v) {
  std::string out;
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

bool unsignedHeader(const std::string& lowerName) {
  return lowerName == "authorization" || lowerName == "user-agent" || lowerName == "expect" ||
         lowerName == "content-length";
}

void removeHeader(HeaderList* h, std::string_view name) {
  std::string n = asciiLower(name);
  h->erase(std::remove_if(h->begin(), h->end(),
                          [&](const auto& kv) { return asciiLower(kv.first) == n; }),
           h->end());
}

}  // namespace

std::string amzDate(SysTime now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

std::string canonicalRequest(const SigV4Request& req, std::string* signedHeaders) {
  // Query: pairs sorted by name, then value; a name without '=' gets an empty value.
  std::vector<std::pair<std::string, std::string>> q;
  std::string_view rest = req.query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      q.emplace_back(std::string(item), "");
    } else {
      q.emplace_back(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
  }
  std::sort(q.begin(), q.end());
  std::string query;
  for (const auto& [k, v] : q) {
    if (!query.empty()) query += '&';
    query += k + "=" + v;
  }

  // Headers: lower-case names, sorted; repeated names joined with ','.
  std::map<std::string, std::string> hs;
  for (const auto& [k, v] : req.headers) {
    std::string n = asciiLower(k);
    if (unsignedHeader(n)) continue;
    auto it = hs.find(n);
    if (it == hs.end()) {
      hs.emplace(n, canonicalValue(v));
    } else {
      it->second += "," + canonicalValue(v);
    }
  }
  std::string headers, names;
  for (const auto& [k, v] : hs) {
    headers += k + ":" + v + "\n";
    if (!names.empty()) names += ';';
    names += k;
  }
  if (signedHeaders) *signedHeaders = names;
  return req.method + "\n" + (req.path.empty() ? std::string("/") : req.path) + "\n" + query +
         "\n" + headers + "\n" + names + "\n" + req.payloadHash;
}

std::string stringToSign(std::string_view date, std::string_view scope,
                         std::string_view canonical) {
  return "AWS4-HMAC-SHA256\n" + std::string(date) + "\n" + std::string(scope) + "\n" +
         sha256Hex(canonical);
}

std::string signingKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string k = hmacSha256("AWS4" + std::string(secret), date);
  k = hmacSha256(k, region);
  k = hmacSha256(k, service);
  return hmacSha256(k, "aws4_request");
}

SigningKeyCache::~SigningKeyCache() {
  OPENSSL_cleanse(key_.data(), key_.size());
  OPENSSL_cleanse(secret_.data(), secret_.size());
}

std::string SigningKeyCache::get(std::string_view secret, std::string_view day,
                                 std::string_view region, std::string_view service) {
  std::lock_guard<std::mutex> g(mu_);
  if (!valid_ || secret_ != secret || day_ != day || region_ != region || service_ != service) {
    // Derived under the lock: the fields always describe the key beside them.
    std::string key = signingKey(secret, day, region, service);
    OPENSSL_cleanse(key_.data(), key_.size());
    OPENSSL_cleanse(secret_.data(), secret_.size());
    key_ = std::move(key);
    secret_ = secret;
    day_ = day;
    region_ = region;
    service_ = service;
    valid_ = true;
  }
  return key_;
}

void signV4(SigV4Request* req, const SigV4Keys& keys, std::string_view region,
            std::string_view service, SysTime now, SigningKeyCache* cache) {
  std::string date = amzDate(now);
  removeHeader(&req->headers, "Authorization");
  removeHeader(&req->headers, "X-Amz-Date");
  removeHeader(&req->headers, "X-Amz-Security-Token");
  req->headers.emplace_back("X-Amz-Date", date);
  if (!keys.sessionToken.empty())
    req->headers.emplace_back("X-Amz-Security-Token", keys.sessionToken);
  std::string signedHeaders;
  std::string canonical = canonicalRequest(*req, &signedHeaders);
  std::string day = date.substr(0, 8);
  std::string scope =
      day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  std::string sts = stringToSign(date, scope, canonical);
  std::string key = cache ? cache->get(keys.secretKey, day, region, service)
                          : signingKey(keys.secretKey, day, region, service);
  std::string sig = hexEncode(hmacSha256(key, sts));
  OPENSSL_cleanse(key.data(), key.size());
  req->headers.emplace_back("Authorization", "AWS4-HMAC-SHA256 Credential=" + keys.accessKey + "/" +
                                                 scope + ", SignedHeaders=" + signedHeaders +
                                                 ", Signature=" + sig);
}

}  // namespace bf

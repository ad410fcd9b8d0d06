#include "src/platform/s3/credentials.h"

#include <strings.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>

#include "src/errors/store_errors.h"
#include "src/platform/http/http_client.h"
#include "src/util/timefmt.h"

namespace bf {
namespace {

std::string envOr(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return std::string(s);
}

Err noCredentials(const std::string& why) {
  S3Error::Fields f;
  f.code = "NoCredentialProviders";
  f.message = "no valid providers in chain" + (why.empty() ? std::string() : ": " + why);
  return std::make_shared<S3Error>(f);
}

class StaticProvider : public CredentialsProvider {
 public:
  StaticProvider(std::string a, std::string s, std::string t) {
    c_.accessKey = std::move(a);
    c_.secretKey = std::move(s);
    c_.sessionToken = std::move(t);
  }
  Err retrieve(Credentials* out) override {
    if (c_.accessKey.empty() || c_.secretKey.empty()) {
      S3Error::Fields f;
      f.code = "EmptyStaticCreds";
      f.message = "static credentials are empty";
      f.emptyCredentials = true;
      return std::make_shared<S3Error>(f);
    }
    *out = c_;
    return nullptr;
  }

 private:
  Credentials c_;
};

class AnonymousProvider : public CredentialsProvider {
 public:
  Err retrieve(Credentials* out) override {
    *out = Credentials();
    out->anonymous = true;
    return nullptr;
  }
};

// Instance-role keys from the metadata service.
Err credentialsFromMetadataService(Credentials* out, std::optional<SysTime>* expires) {
  std::string base = envOr("AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://169.254.169.254");
  while (!base.empty() && base.back() == '/') base.pop_back();
  TransportSettings ts;
  ts.connectTimeoutSec = 1;
  ts.tlsHandshakeTimeoutSec = 1;
  ts.responseHeaderTimeoutSec = 2;
  HttpClient http(ts);

  HttpRequest tokenReq;
  tokenReq.method = "PUT";
  tokenReq.url = base + "/latest/api/token";
  tokenReq.headers = {{"X-aws-ec2-metadata-token-ttl-seconds", "21600"}};
  HttpResponse resp;
  std::string token;
  if (!http.perform(tokenReq, &resp) && resp.status == 200) token = resp.body;

  auto get = [&](const std::string& path, std::string* body) -> Err {
    HttpRequest r;
    r.url = base + path;
    if (!token.empty()) r.headers = {{"X-aws-ec2-metadata-token", token}};
    HttpResponse rr;
    if (Err e = http.perform(r, &rr)) return e;
    if (rr.status != 200) {
      return newError("metadata service answered " + std::to_string(rr.status) + " for " + path);
    }
    *body = rr.body;
    return nullptr;
  };
  std::string roles;
  if (Err e = get("/latest/meta-data/iam/security-credentials/", &roles)) return e;
  std::string role = trim(roles.substr(0, roles.find('\n')));
  if (role.empty()) return newError("no instance role");
  std::string doc;
  if (Err e = get("/latest/meta-data/iam/security-credentials/" + role, &doc)) return e;
  Credentials c;
  if (!jsonStringMember(doc, "AccessKeyId", &c.accessKey) ||
      !jsonStringMember(doc, "SecretAccessKey", &c.secretKey) || c.accessKey.empty() ||
      c.secretKey.empty()) {
    return newError("instance role answer holds no keys");
  }
  jsonStringMember(doc, "Token", &c.sessionToken);
  std::string exp;
  SysTime t;
  *expires = std::nullopt;
  if (jsonStringMember(doc, "Expiration", &exp) && parseRFC3339(exp, &t)) *expires = t;
  *out = c;
  return nullptr;
}

class DefaultChainProvider : public CredentialsProvider {
 public:
  Err retrieve(Credentials* out) override {
    std::lock_guard<std::mutex> g(mu_);
    auto now = std::chrono::system_clock::now();
    if (cached_ && (!expires_ || *expires_ - std::chrono::minutes(5) > now)) {
      *out = *cached_;
      return nullptr;
    }
    Credentials c;
    if (credentialsFromEnv(&c)) {
      cached_ = c;
      expires_.reset();
      *out = c;
      return nullptr;
    }
    std::string home = envOr("HOME");
    std::string file =
        envOr("AWS_SHARED_CREDENTIALS_FILE", home.empty() ? "" : home + "/.aws/credentials");
    std::string profile = envOr("AWS_PROFILE", envOr("AWS_DEFAULT_PROFILE", "default"));
    if (!file.empty() && credentialsFromSharedFile(file, profile, &c)) {
      cached_ = c;
      expires_.reset();
      *out = c;
      return nullptr;
    }
    if (strcasecmp(envOr("AWS_EC2_METADATA_DISABLED").c_str(), "true") == 0) {
      return noCredentials("");
    }
    std::optional<SysTime> exp;
    if (Err e = credentialsFromMetadataService(&c, &exp)) return noCredentials(e->text());
    cached_ = c;
    expires_ = exp;
    *out = c;
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::optional<Credentials> cached_;
  std::optional<SysTime> expires_;
};

}  // namespace

CredentialsMode credentialsModeFor(std::string_view accessKey, std::string_view secretKey) {
  if (accessKey == "IAM-Profile" && secretKey == "IAM-Profile")
    return CredentialsMode::kDefaultChain;
  auto anon = [](std::string_view s) {
    return s.size() == 9 && strncasecmp(s.data(), "anonymous", 9) == 0;
  };
  if (anon(accessKey) && anon(secretKey)) return CredentialsMode::kAnonymous;
  return CredentialsMode::kStatic;
}

std::unique_ptr<CredentialsProvider> makeStaticProvider(std::string accessKey,
                                                        std::string secretKey,
                                                        std::string sessionToken) {
  return std::make_unique<StaticProvider>(std::move(accessKey), std::move(secretKey),
                                          std::move(sessionToken));
}

std::unique_ptr<CredentialsProvider> makeAnonymousProvider() {
  return std::make_unique<AnonymousProvider>();
}

std::unique_ptr<CredentialsProvider> makeDefaultChainProvider() {
  return std::make_unique<DefaultChainProvider>();
}

bool credentialsFromEnv(Credentials* out) {
  std::string a = envOr("AWS_ACCESS_KEY_ID", envOr("AWS_ACCESS_KEY"));
  std::string s = envOr("AWS_SECRET_ACCESS_KEY", envOr("AWS_SECRET_KEY"));
  if (a.empty() || s.empty()) return false;
  *out = Credentials();
  out->accessKey = a;
  out->secretKey = s;
  out->sessionToken = envOr("AWS_SESSION_TOKEN");
  return true;
}

bool credentialsFromSharedFile(const std::string& path, const std::string& profile,
                               Credentials* out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line, section;
  Credentials c;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (t.front() == '[' && t.back() == ']') {
      section = trim(std::string_view(t).substr(1, t.size() - 2));
      continue;
    }
    if (section != profile) continue;
    size_t eq = t.find('=');
    if (eq == std::string::npos) continue;
    std::string k = trim(std::string_view(t).substr(0, eq));
    std::string v = trim(std::string_view(t).substr(eq + 1));
    if (k == "aws_access_key_id") c.accessKey = v;
    if (k == "aws_secret_access_key") c.secretKey = v;
    if (k == "aws_session_token") c.sessionToken = v;
  }
  if (c.accessKey.empty() || c.secretKey.empty()) return false;
  *out = c;
  return true;
}

bool jsonStringMember(std::string_view json, std::string_view name, std::string* out) {
  // Walks the top-level object: "name" : value pairs; values other than strings are skipped.
  size_t i = json.find('{');
  if (i == std::string_view::npos) return false;
  ++i;
  auto skipWs = [&] {
    while (i < json.size() &&
           (json[i] == ' ' || json[i] == '\n' || json[i] == '\r' || json[i] == '\t'))
      ++i;
  };
  auto readString = [&](std::string* s) -> bool {
    if (i >= json.size() || json[i] != '"') return false;
    ++i;
    s->clear();
    while (i < json.size() && json[i] != '"') {
      char c = json[i++];
      if (c == '\\' && i < json.size()) {
        char e = json[i++];
        switch (e) {
          case 'n':
            *s += '\n';
            break;
          case 't':
            *s += '\t';
            break;
          case 'r':
            *s += '\r';
            break;
          case 'b':
            *s += '\b';
            break;
          case 'f':
            *s += '\f';
            break;
          case 'u': {
            if (i + 4 > json.size()) return false;
            unsigned v = std::stoul(std::string(json.substr(i, 4)), nullptr, 16);
            i += 4;
            if (v < 0x80) {
              *s += static_cast<char>(v);
            } else if (v < 0x800) {
              *s += static_cast<char>(0xC0 | (v >> 6));
              *s += static_cast<char>(0x80 | (v & 0x3F));
            } else {
              *s += static_cast<char>(0xE0 | (v >> 12));
              *s += static_cast<char>(0x80 | ((v >> 6) & 0x3F));
              *s += static_cast<char>(0x80 | (v & 0x3F));
            }
            break;
          }
          default:
            *s += e;
        }
      } else {
        *s += c;
      }
    }
    if (i >= json.size()) return false;
    ++i;
    return true;
  };
  for (;;) {
    skipWs();
    if (i >= json.size() || json[i] == '}') return false;
    std::string key;
    if (!readString(&key)) return false;
    skipWs();
    if (i >= json.size() || json[i] != ':') return false;
    ++i;
    skipWs();
    if (i < json.size() && json[i] == '"') {
      std::string val;
      if (!readString(&val)) return false;
      if (key == name) {
        *out = val;
        return true;
      }
    } else {
      // Skip a number, literal or nested value up to the next top-level comma.
      int depth = 0;
      bool inStr = false;
      for (; i < json.size(); ++i) {
        char c = json[i];
        if (inStr) {
          if (c == '\\')
            ++i;
          else if (c == '"')
            inStr = false;
          continue;
        }
        if (c == '"')
          inStr = true;
        else if (c == '{' || c == '[')
          ++depth;
        else if (c == '}' || c == ']') {
          if (depth == 0) break;
          --depth;
        } else if (c == ',' && depth == 0)
          break;
      }
    }
    skipWs();
    if (i < json.size() && json[i] == ',') ++i;
  }
}

}  // namespace bf

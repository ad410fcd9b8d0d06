#include "src/platform/http/ca_trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "src/platform/http/curl_global.h"
#include "src/platform/http/curl_handle.h"

namespace bf {
namespace {

// Reads a regular file whole; false with errno's text in *why otherwise.
bool readRegularFile(const std::string& path, std::string* out, std::string* why) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    ok = false;
  }
  char buf[1 << 16];
  while (ok) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    out->append(buf, static_cast<size_t>(n));
  }
  const int saved = errno;
  ::close(fd);
  if (!ok) *why = std::strerror(saved);
  return ok;
}

// The number of PEM certificates in text (parsing stops at the first block that is not one).
int countCertificates(const std::string& text) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  return n;
}

// Empty when every ":"-separated element of dirs is a directory we can list.
std::string unreadableDir(const std::string& dirs) {
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    const std::string one = dirs.substr(start, end - start);
    if (!one.empty()) {
      DIR* d = ::opendir(one.c_str());
      if (d == nullptr) return one + ": " + std::strerror(errno);
      ::closedir(d);
    }
    start = end + 1;
  }
  return "";
}

std::string systemBundlePath() {
  std::string path;
#if LIBCURL_VERSION_NUM >= 0x075400  // CURLINFO_CAINFO: 7.84.0
  CurlEasy h = CurlEasy::create();
  char* p = nullptr;
  if (h && curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &p) == CURLE_OK && p != nullptr) path = p;
#endif
  return path;
}

// True when libcurl's TLS library takes a CA bundle from memory.
bool takesBundleFromMemory() {
  CurlEasy h = CurlEasy::create();
  if (!h) return false;
  char probe[] = "";
  curl_blob blob{probe, 0, CURL_BLOB_COPY};
  return curl_easy_setopt(h.get(), CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
}

}  // namespace

CaSources caSourcesFrom(const std::function<const char*(const char*)>& getVar, bool withAwsBundle) {
  CaSources s;
  auto set = [&](const char* name) -> const char* {
    const char* v = getVar(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
  };
  if (withAwsBundle) {
    if (const char* v = set("AWS_CA_BUNDLE")) s.bundles.emplace_back("AWS_CA_BUNDLE", v);
  }
  if (const char* v = set("SSL_CERT_FILE")) s.bundles.emplace_back("SSL_CERT_FILE", v);
  if (const char* v = set("SSL_CERT_DIR")) {
    s.dirVar = "SSL_CERT_DIR";
    s.dir = v;
  }
  return s;
}

Err loadCaTrust(const CaSources& src, const std::string& systemBundle,
                std::shared_ptr<const CaTrust>* out) {
  out->reset();
  if (src.empty()) return nullptr;
  auto trust = std::make_shared<CaTrust>();
  std::string why;
  for (const auto& [var, path] : src.bundles) {
    std::string text;
    if (!readRegularFile(path, &text, &why)) {
      return newError("cannot read the CA bundle " + var + "=" + path + ": " + why);
    }
    if (countCertificates(text) == 0) {
      return newError("the CA bundle " + var + "=" + path + " holds no PEM certificate");
    }
    if (!trust->bundle.empty() && trust->bundle.back() != '\n') trust->bundle += '\n';
    trust->bundle += text;
  }
  if (!src.dir.empty()) {
    const std::string bad = unreadableDir(src.dir);
    if (!bad.empty()) {
      return newError("cannot read the CA directory " + src.dirVar + "=" + src.dir + ": " + bad);
    }
    trust->certDir = src.dir;
  }
  if (!trust->bundle.empty()) {
    if (!takesBundleFromMemory()) {
      return newError("libcurl's TLS library cannot take the CA bundle " + src.bundles[0].first +
                      " from memory");
    }
    // The system's authorities stay trusted: an unreadable system bundle is left out, as libcurl
    // would have done with it.
    std::string system;
    if (!systemBundle.empty() && readRegularFile(systemBundle, &system, &why)) {
      if (!system.empty() && system.back() != '\n') system += '\n';
      trust->bundle.insert(0, system);
    }
  }
  *out = std::move(trust);
  return nullptr;
}

Err caTrustFromEnvironment(bool withAwsBundle, std::shared_ptr<const CaTrust>* out) {
  httpGlobalInit();
  const CaSources src = caSourcesFrom(
      [](const char* name) -> const char* { return std::getenv(name); }, withAwsBundle);
  std::string key;
  for (const auto& [var, path] : src.bundles) key += var + "=" + path + '\n';
  key += src.dirVar + "=" + src.dir;
  struct Loaded {
    Err err;
    std::shared_ptr<const CaTrust> trust;
  };
  static std::mutex mu;
  static auto* loaded = new std::map<std::string, Loaded>();  // lives until the process ends
  std::lock_guard<std::mutex> g(mu);
  auto it = loaded->find(key);
  if (it == loaded->end()) {
    Loaded l;
    l.err = loadCaTrust(src, systemBundlePath(), &l.trust);
    it = loaded->emplace(key, std::move(l)).first;
  }
  *out = it->second.trust;
  return it->second.err;
}

bool usesTls(std::string_view url) {
  constexpr std::string_view kPlain = "http://";
  return url.size() < kPlain.size() || strncasecmp(url.data(), kPlain.data(), kPlain.size()) != 0;
}

void applyCaTrust(CURL* h, const CaTrust* trust) {
  if (trust == nullptr) return;
  if (!trust->bundle.empty()) {
    // The text lives as long as the client that owns the handle; libcurl need not copy it.
    curl_blob blob{const_cast<char*>(trust->bundle.data()), trust->bundle.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
  if (!trust->certDir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, trust->certDir.c_str());
}

}  // namespace bf

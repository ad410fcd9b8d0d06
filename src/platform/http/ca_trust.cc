#include "src/platform/http/ca_trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "src/platform/http/curl_global.h"
#include "src/platform/http/curl_handle.h"

namespace bf {
namespace {

// The files already read into a store, by device and inode: environments commonly name the
// system's own bundle in SSL_CERT_FILE (and AWS_CA_BUNDLE), and parsing it again would only
// double the start-up cost of every process that speaks TLS.
using FileIds = std::set<std::pair<dev_t, ino_t>>;

// Reads a regular file whole, unless seen already holds it (then *out stays empty and *fresh is
// false); false with errno's text in *why otherwise.
bool readRegularFile(const std::string& path, FileIds* seen, std::string* out, bool* fresh,
                     std::string* why) {
  *fresh = false;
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
  if (ok && !seen->insert({st.st_dev, st.st_ino}).second) {
    ::close(fd);
    return true;
  }
  *fresh = ok;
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

// Adds the PEM certificates of text to the store and returns how many it read (parsing stops at
// the first block that is not one).
int addCertificates(const std::string& text, X509_STORE* store) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // OpenSSL fills a certificate's cache of decoded extensions on first use, checking whether
    // it is filled without its lock; filled here, before the store shares the certificate,
    // concurrent handshakes only read it.
    X509_check_purpose(cert, -1, 0);
    // A certificate already in the store is accepted again (OpenSSL 3 ignores duplicates).
    if (X509_STORE_add_cert(store, cert) == 1) ++n;
    X509_free(cert);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error; no other call should see it
  return n;
}

// The subject name of a DER certificate, read without decoding the rest of it (decoding the
// public key is most of the cost of parsing a certificate); null when the form is not a
// certificate's.
X509_NAME* subjectOf(const unsigned char* der, long size) {
  const unsigned char* p = der;
  const unsigned char* const end = der + size;
  long len = 0;
  int tag = 0, cls = 0;
  // Enters a constructed element (the certificate, then its to-be-signed part).
  auto enter = [&] {
    return (ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) == 0 && len <= end - p;
  };
  // Reads the next element's header and steps over it; start is where it began.
  const unsigned char* start = nullptr;
  auto skip = [&] {
    start = p;
    if ((ASN1_get_object(&p, &len, &tag, &cls, end - p) & 0x80) != 0 || len > end - p) return false;
    p += len;
    return true;
  };
  if (!enter() || !enter() || !skip()) return nullptr;
  // An explicit version ([0]) comes first when present; then serial, signature algorithm,
  // issuer, validity, subject.
  const int before = cls == V_ASN1_CONTEXT_SPECIFIC && tag == 0 ? 5 : 4;
  for (int i = 0; i < before; ++i) {
    if (!skip()) return nullptr;
  }
  const unsigned char* q = start;
  return d2i_X509_NAME(nullptr, &q, p - start);
}

// The subject names of the PEM certificates of text, in order.
std::vector<X509_NAME*> subjectNames(const std::string& text) {
  std::vector<X509_NAME*> names;
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return names;
  char* type = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long size = 0;
  while (PEM_read_bio(bio, &type, &header, &der, &size) == 1) {
    if (std::strcmp(type, PEM_STRING_X509) == 0 || std::strcmp(type, PEM_STRING_X509_OLD) == 0 ||
        std::strcmp(type, PEM_STRING_X509_TRUSTED) == 0) {
      if (X509_NAME* n = subjectOf(der, size)) names.push_back(n);
    }
    OPENSSL_free(type);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  BIO_free(bio);
  ERR_clear_error();  // the end of the text reads as an error
  return names;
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

CaDefaults libcurlDefaults() {
  CaDefaults d;
#if LIBCURL_VERSION_NUM >= 0x075400  // CURLINFO_CAINFO, CURLINFO_CAPATH: 7.84.0
  CurlEasy h = CurlEasy::create();
  char* p = nullptr;
  if (h && curl_easy_getinfo(h.get(), CURLINFO_CAINFO, &p) == CURLE_OK && p != nullptr) {
    d.bundle = p;
  }
  p = nullptr;
  if (h && curl_easy_getinfo(h.get(), CURLINFO_CAPATH, &p) == CURLE_OK && p != nullptr) d.dir = p;
#endif
  return d;
}

// The CaTrust of a store, kept in the store's extra data for the searches below.
int trustIndex() {
  static const int index = X509_STORE_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

const CaTrust* trustOf(X509_STORE_CTX* ctx) {
  X509_STORE* store = X509_STORE_CTX_get0_store(ctx);
  return store == nullptr
             ? nullptr
             : static_cast<const CaTrust*>(X509_STORE_get_ex_data(store, trustIndex()));
}

// OpenSSL's own issuer search, once more after parsing the deferred bundles that hold a
// certificate of the issuer's name, when it found no issuer among what was loaded.
int issuerWithDeferred(X509** issuer, X509_STORE_CTX* ctx, X509* x) {
  int r = X509_STORE_CTX_get1_issuer(issuer, ctx, x);
  const CaTrust* trust = trustOf(ctx);
  if (r == 0 && trust != nullptr && trust->loadDeferredFor(X509_get_issuer_name(x))) {
    r = X509_STORE_CTX_get1_issuer(issuer, ctx, x);
  }
  return r;
}

// OpenSSL's own search for the certificates of a subject, likewise.
STACK_OF(X509) * certsWithDeferred(X509_STORE_CTX* ctx, const X509_NAME* name) {
  STACK_OF(X509)* certs = X509_STORE_CTX_get1_certs(ctx, name);
  const CaTrust* trust = trustOf(ctx);
  if (certs == nullptr && trust != nullptr && trust->loadDeferredFor(name)) {
    certs = X509_STORE_CTX_get1_certs(ctx, name);
  }
  return certs;
}

// libcurl hands each new TLS connection's context here before the handshake: the connection
// verifies against the shared store, and what libcurl loaded itself (nothing, see applyCaTrust)
// is dropped with the context's own store.
CURLcode useSharedStore(CURL*, void* sslCtx, void* trust) {
  X509_STORE* store = static_cast<const CaTrust*>(trust)->store();
  if (store == nullptr) return CURLE_OUT_OF_MEMORY;
  SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(sslCtx), store);  // takes a reference
  return CURLE_OK;
}

// True when libcurl's TLS library lets the caller set up each connection's context.
bool takesContextCallback() {
  CurlEasy h = CurlEasy::create();
  return h && curl_easy_setopt(h.get(), CURLOPT_SSL_CTX_FUNCTION, &useSharedStore) == CURLE_OK;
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

CaTrust::CaTrust() : store_(X509_STORE_new()) {
  // The flags libcurl gives the store it fills: the trusted store is searched for issuers
  // before the chain the server sent, and a trusted intermediate is an anchor.
  if (store_ != nullptr) {
    X509_STORE_set_flags(store_, X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  }
}

CaTrust::~CaTrust() { X509_STORE_free(store_); }

bool CaTrust::defer(std::string text) {
  auto b = std::make_unique<DeferredBundle>();
  b->names = subjectNames(text);
  if (b->names.empty()) return false;
  b->text = std::move(text);
  if (deferred_.empty() && store_ != nullptr) {
    X509_STORE_set_ex_data(store_, trustIndex(), this);
    X509_STORE_set_get_issuer(store_, &issuerWithDeferred);
    X509_STORE_set_lookup_certs(store_, &certsWithDeferred);
  }
  deferred_.push_back(std::move(b));
  return true;
}

CaTrust::DeferredBundle::~DeferredBundle() {
  for (X509_NAME* n : names) X509_NAME_free(n);
}

bool CaTrust::loadDeferredFor(const X509_NAME* name) const {
  bool any = false;
  for (const auto& b : deferred_) {
    bool held = false;
    for (const X509_NAME* n : b->names) held = held || X509_NAME_cmp(n, name) == 0;
    if (!held) continue;
    std::call_once(b->once, [&] {
      addCertificates(b->text, store_);
      std::string().swap(b->text);
    });
    any = true;
  }
  return any;
}

Err loadCaTrust(const CaSources& src, const CaDefaults& system,
                std::shared_ptr<const CaTrust>* out) {
  out->reset();
  auto trust = std::make_shared<CaTrust>();
  X509_STORE* store = trust->store();
  if (store == nullptr) return newError("cannot create a certificate store: out of memory");
  std::string why;
  FileIds seen;
  bool fresh = false;
  for (const auto& [var, path] : src.bundles) {
    std::string text;
    if (!readRegularFile(path, &seen, &text, &fresh, &why)) {
      return newError("cannot read the CA bundle " + var + "=" + path + ": " + why);
    }
    if (fresh && !trust->defer(std::move(text))) {
      return newError("the CA bundle " + var + "=" + path + " holds no PEM certificate");
    }
  }
  if (!src.dir.empty()) {
    const std::string bad = unreadableDir(src.dir);
    if (!bad.empty()) {
      return newError("cannot read the CA directory " + src.dirVar + "=" + src.dir + ": " + bad);
    }
  }
  std::string system_bundle;
  if (!system.bundle.empty() &&
      readRegularFile(system.bundle, &seen, &system_bundle, &fresh, &why) && fresh) {
    trust->defer(std::move(system_bundle));
  }
  std::string dirs = system.dir;
  if (!src.dir.empty() && src.dir != system.dir) dirs += (dirs.empty() ? "" : ":") + src.dir;
  if (!dirs.empty()) {
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup == nullptr || X509_LOOKUP_add_dir(lookup, dirs.c_str(), X509_FILETYPE_PEM) != 1) {
      ERR_clear_error();
      return newError("cannot add the CA directories " + dirs + " to the certificate store");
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
    if (takesContextCallback()) {
      l.err = loadCaTrust(src, libcurlDefaults(), &l.trust);
    } else if (!src.empty()) {
      l.err = newError("libcurl's TLS library cannot take the certificate authorities of " +
                       (src.bundles.empty() ? src.dirVar : src.bundles[0].first));
    }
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
  // libcurl loads nothing itself; the context callback hands every new connection the store.
  curl_easy_setopt(h, CURLOPT_CAINFO, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_CAPATH, static_cast<char*>(nullptr));
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, &useSharedStore);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, const_cast<CaTrust*>(trust));
}

}  // namespace bf

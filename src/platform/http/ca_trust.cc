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

// One DER element: where it starts, its tag, class and contents, and where the next one starts.
struct Tlv {
  const unsigned char* start = nullptr;
  const unsigned char* body = nullptr;
  const unsigned char* next = nullptr;
  int tag = 0, cls = 0;
  bool constructed = false;
};

// Reads the element at p, which must end by end. DER has definite lengths only.
bool readTlv(const unsigned char* p, const unsigned char* end, Tlv* t) {
  if (p >= end) return false;
  const unsigned char* q = p;
  long len = 0;
  const int r = ASN1_get_object(&q, &len, &t->tag, &t->cls, end - p);
  if ((r & 0x80) != 0 || (r & 0x01) != 0 || len > end - q) return false;
  t->start = p;
  t->body = q;
  t->next = q + len;
  t->constructed = (r & V_ASN1_CONSTRUCTED) != 0;
  return true;
}

bool isSequence(const Tlv& t) {
  return t.cls == V_ASN1_UNIVERSAL && t.tag == V_ASN1_SEQUENCE && t.constructed;
}

// True when [p, end) is a run of whole DER elements, each constructed one holding such a run,
// at most depth levels deep.
bool wellFormed(const unsigned char* p, const unsigned char* end, int depth) {
  while (p < end) {
    Tlv t;
    if (!readTlv(p, end, &t)) return false;
    if (t.constructed && (depth == 0 || !wellFormed(t.body, t.next, depth - 1))) return false;
    p = t.next;
  }
  return true;
}

// Deeper than any certificate's elements nest.
constexpr int kMaxDepth = 32;

// The subject name of a certificate's DER form, or null when der is not one. The form is
// checked without decoding it: every element whole and nested within its container, the
// certificate's and its to-be-signed part's fields in their order, nothing after it but, in
// the trusted form (withTrust), one sequence of trust settings. Decoding, the public key above
// all, is most of the cost of parsing a certificate, and it is left until a chain needs the
// certificate; what this check lets through fails to decode only for a broken value inside a
// field.
X509_NAME* subjectOf(const unsigned char* der, long size, bool withTrust) {
  const unsigned char* const end = der + size;
  Tlv cert, tbs, alg, sig;
  if (!readTlv(der, end, &cert) || !isSequence(cert) ||
      !wellFormed(cert.body, cert.next, kMaxDepth)) {
    return nullptr;
  }
  if (cert.next != end) {
    Tlv settings;
    if (!withTrust || !readTlv(cert.next, end, &settings) || !isSequence(settings) ||
        settings.next != end || !wellFormed(settings.body, settings.next, kMaxDepth)) {
      return nullptr;
    }
  }
  if (!readTlv(cert.body, cert.next, &tbs) || !isSequence(tbs) ||
      !readTlv(tbs.next, cert.next, &alg) || !isSequence(alg) ||
      !readTlv(alg.next, cert.next, &sig) || sig.cls != V_ASN1_UNIVERSAL ||
      sig.tag != V_ASN1_BIT_STRING || sig.next != cert.next) {
    return nullptr;
  }
  // An explicit version ([0]) comes first when present; then serial, signature algorithm,
  // issuer, validity, subject and the public key.
  Tlv f;
  const unsigned char* p = tbs.body;
  if (!readTlv(p, tbs.next, &f)) return nullptr;
  if (f.cls == V_ASN1_CONTEXT_SPECIFIC && f.tag == 0) {
    p = f.next;
    if (!readTlv(p, tbs.next, &f)) return nullptr;
  }
  if (f.cls != V_ASN1_UNIVERSAL || f.tag != V_ASN1_INTEGER) return nullptr;
  Tlv subject;
  for (int i = 0; i < 5; ++i) {
    if (!readTlv(f.next, tbs.next, &f) || !isSequence(f)) return nullptr;
    if (i == 3) subject = f;
  }
  const unsigned char* q = subject.start;
  return d2i_X509_NAME(nullptr, &q, subject.next - subject.start);
}

bool isCertificateBlock(const char* type, bool* withTrust) {
  *withTrust = std::strcmp(type, PEM_STRING_X509_TRUSTED) == 0;
  return *withTrust || std::strcmp(type, PEM_STRING_X509) == 0 ||
         std::strcmp(type, PEM_STRING_X509_OLD) == 0;
}

// Calls f(number, type, der, size) for each PEM block of text in order (numbered from 1), and
// returns the number of the block that cannot be read as PEM (its lines, base64 or end line), 0
// when the text reads to its end. Text outside blocks is passed over.
template <class F>
int forEachPemBlock(const std::string& text, F f) {
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (bio == nullptr) return 1;
  ERR_set_mark();
  int number = 0, broken = 0;
  for (;;) {
    char* type = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long size = 0;
    if (PEM_read_bio(bio, &type, &header, &der, &size) != 1) {
      // Reading ends with "no start line" when nothing but text outside blocks is left.
      const unsigned long e = ERR_peek_last_error();
      if (ERR_GET_LIB(e) != ERR_LIB_PEM || ERR_GET_REASON(e) != PEM_R_NO_START_LINE) {
        broken = number + 1;
      }
      break;
    }
    ++number;
    f(number, type, der, size);
    OPENSSL_free(type);
    OPENSSL_free(header);
    OPENSSL_free(der);
  }
  BIO_free(bio);
  // What the reading and f left on OpenSSL's error queue (the end of the text reads as an error):
  // no other call should see it.
  ERR_pop_to_mark();
  return broken;
}

// Adds the certificates of a bundle's text, in either form, to the store and returns how many
// it added. A block that is no certificate, or one that does not decode, is passed over.
int addCertificates(const std::string& text, X509_STORE* store) {
  int n = 0;
  forEachPemBlock(text, [&](int, const char* type, const unsigned char* der, long size) {
    bool withTrust = false;
    if (!isCertificateBlock(type, &withTrust)) return;
    const unsigned char* p = der;
    // The trusted form's settings (purposes trusted or rejected) stay with the certificate, so
    // that verification honours them.
    X509* cert = withTrust ? d2i_X509_AUX(nullptr, &p, size) : d2i_X509(nullptr, &p, size);
    if (cert == nullptr) return;
    // OpenSSL fills a certificate's cache of decoded extensions on first use, checking whether
    // it is filled without its lock; filled here, before the store shares the certificate,
    // concurrent handshakes only read it.
    X509_check_purpose(cert, -1, 0);
    // A certificate already in the store is accepted again (OpenSSL 3 ignores duplicates).
    if (X509_STORE_add_cert(store, cert) == 1) ++n;
    X509_free(cert);
  });
  return n;
}

// The subject names of the certificates of a bundle's text, in order, and in *flaw the first
// block that is not a readable certificate (empty when there is none); the text after a block
// that cannot be read as PEM is not read.
std::vector<X509_NAME*> subjectNames(const std::string& text, std::string* flaw) {
  std::vector<X509_NAME*> names;
  flaw->clear();
  const int broken =
      forEachPemBlock(text, [&](int number, const char* type, const unsigned char* der, long size) {
        bool withTrust = false;
        if (!isCertificateBlock(type, &withTrust)) return;
        if (X509_NAME* n = subjectOf(der, size, withTrust)) {
          names.push_back(n);
        } else if (flaw->empty()) {
          *flaw = "PEM block " + std::to_string(number) + " (" + type +
                  ") is not a readable certificate";
        }
      });
  if (broken != 0 && flaw->empty()) {
    *flaw = "PEM block " + std::to_string(broken) + " cannot be decoded";
  }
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

bool CaTrust::defer(std::string text, std::string* flaw) {
  auto b = std::make_unique<DeferredBundle>();
  std::string found;
  b->names = subjectNames(text, &found);
  if (flaw != nullptr) *flaw = found;
  if (b->names.empty() || (flaw != nullptr && !found.empty())) return false;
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
    std::string flaw;
    if (fresh && !trust->defer(std::move(text), &flaw)) {
      if (!flaw.empty()) {
        return newError("the CA bundle " + var + "=" + path + " is corrupt: " + flaw);
      }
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

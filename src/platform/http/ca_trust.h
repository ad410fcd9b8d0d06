// Certificate authorities that TLS connections trust: the system's and those the user names.
//
// Users of private or test stores name their CA the usual ways: AWS_CA_BUNDLE (the variable of
// the common S3 client chain; S3 sessions only), SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR
// (directories of hashed certificates, ":"-separated). They are trusted on top of libcurl's
// default bundle and directory (the system's trust store).
//
// All of them go into one OpenSSL certificate store, built once per process (per set of
// variable values) and shared by every TLS connection through libcurl's TLS context callback.
// libcurl would otherwise load its CA bundle afresh for each new connection (a bundle given from
// memory, and the default file whenever a default directory is set, as on Debian): parsing the
// system's ~150 certificates costs milliseconds of CPU and serialises concurrent handshakes on
// OpenSSL's locks. Directories are searched by subject hash when a chain needs them, as libcurl
// does.
//
// A named bundle or directory that cannot be read, a bundle without a single certificate, or
// one with a block that is not a readable certificate (a corrupt copy), is an error: trusting
// less than the user asked for must not pass silently. Certificates come in both PEM forms that
// libcurl reads: "CERTIFICATE" and "TRUSTED CERTIFICATE" (with its trust settings, which
// verification honours).
//
// The bundles are read, and their certificates' subject names taken, when the store is built;
// each is parsed only when a chain needs it. The store's issuer and certificate searches first
// search what is loaded (the directories are searched by subject hash), and a search that finds
// nothing for a name that a deferred bundle's certificate bears parses that bundle into the
// store and searches again. Parsing the system's ~150 certificates is a third of the CPU of a
// single-shot request over TLS, and a store reached through a private CA never needs them.
// What a chain can be verified against is the same as with everything parsed up front.
//
// CaTrust is immutable once built (its store only gains each deferred bundle once, and the
// certificates that the directory lookup finds, under OpenSSL's own lock) and shared by every
// handle of a client; safe between threads.
#pragma once

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "src/errors/error.h"

namespace bf {

class CaTrust {
 public:
  CaTrust();
  ~CaTrust();
  CaTrust(const CaTrust&) = delete;
  CaTrust& operator=(const CaTrust&) = delete;

  // The store that connections verify against; null when OpenSSL is out of memory.
  X509_STORE* store() const { return store_; }

  // Keeps a bundle's text, parsed into the store on the first search that needs it, and reads
  // its certificates' subject names now; certificates come in the plain PEM form and in the
  // "TRUSTED CERTIFICATE" form (`openssl x509 -trustout`), whose trust settings are kept. False
  // (nothing kept) when it holds no readable certificate. With flaw given, a bundle that holds
  // a block that is not a readable certificate is not kept either, and *flaw says which block
  // (empty otherwise); without it such blocks are passed over.
  bool defer(std::string text, std::string* flaw = nullptr);
  // True when a deferred bundle holds a certificate of this subject name; every such bundle is
  // then in the store (parsed by the first such call; the others wait for it or return at
  // once), and a search that found nothing is worth repeating.
  bool loadDeferredFor(const X509_NAME* name) const;

 private:
  struct DeferredBundle {
    ~DeferredBundle();
    std::vector<X509_NAME*> names;  // the subjects of its certificates
    std::once_flag once;
    std::string text;  // until it is parsed
  };

  X509_STORE* store_;
  // Filled while the trust is built, before the store is shared; never resized after.
  std::vector<std::unique_ptr<DeferredBundle>> deferred_;
};

// Where the extra authorities come from: (variable, path) of each bundle, and of the
// directories (empty name: none).
struct CaSources {
  std::vector<std::pair<std::string, std::string>> bundles;
  std::string dirVar, dir;
  bool empty() const { return bundles.empty() && dir.empty(); }
};

// The system's trust store as libcurl names it: its default CA bundle and directory (each may be
// empty).
struct CaDefaults {
  std::string bundle, dir;
};

// The sources named by the environment: AWS_CA_BUNDLE (when withAwsBundle), SSL_CERT_FILE and
// SSL_CERT_DIR, each when set to a non-empty text. getVar returns null for an unset variable.
CaSources caSourcesFrom(const std::function<const char*(const char*)>& getVar, bool withAwsBundle);

// Builds the store of the system's authorities and the sources. A system bundle or directory
// that is missing or unreadable is left out, as libcurl would have done with it: a machine
// without a system store trusts only what was given. Of a system bundle with corrupt blocks the
// readable certificates are kept; a named bundle with one is an error. Errors name the
// variable, the path and why (for a corrupt bundle, the block).
Err loadCaTrust(const CaSources& src, const CaDefaults& system,
                std::shared_ptr<const CaTrust>* out);

// loadCaTrust for the process environment and libcurl's defaults; remembered per set of
// sources, so each bundle is read once per process. Null trust (libcurl's own loading) when
// libcurl's TLS library takes no context callback and nothing extra is named. Thread-safe.
Err caTrustFromEnvironment(bool withAwsBundle, std::shared_ptr<const CaTrust>* out);

// False for an "http://" URL (any case), true otherwise: an endpoint without a scheme is https.
bool usesTls(std::string_view url);

// Makes the handle's TLS connections verify against the trust's store instead of loading
// libcurl's CA options (nothing for null trust). The trust must outlive the handle's requests.
void applyCaTrust(CURL* h, const CaTrust* trust);

}  // namespace bf

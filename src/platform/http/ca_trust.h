// Certificate authorities trusted on top of the system's trust store.
//
// Users of private or test stores name their CA the usual ways: AWS_CA_BUNDLE (the variable of
// the common S3 client chain; S3 sessions only), SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR
// (directories of hashed certificates, ":"-separated). libcurl's CA file option replaces its
// default bundle, so the given bundles are joined to the system bundle into one PEM text that
// libcurl takes from memory; the directories are handed to libcurl as its CA path (the system
// bundle stays trusted through the joined text or libcurl's default file).
//
// A bundle is read once per process (per set of variable values), never per request or
// connection. A named bundle or directory that cannot be read, or a bundle without a single
// certificate, is an error: trusting less than the user asked for must not pass silently.
//
// CaTrust is immutable once built and shared by every handle of a client; safe between threads.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/errors/error.h"

namespace bf {

struct CaTrust {
  std::string bundle;   // PEM: the system bundle and the given ones; empty: libcurl's default
  std::string certDir;  // ":"-separated directories; empty: libcurl's default
};

// Where the extra authorities come from: (variable, path) of each bundle, and of the
// directories (empty name: none).
struct CaSources {
  std::vector<std::pair<std::string, std::string>> bundles;
  std::string dirVar, dir;
  bool empty() const { return bundles.empty() && dir.empty(); }
};

// The sources named by the environment: AWS_CA_BUNDLE (when withAwsBundle), SSL_CERT_FILE and
// SSL_CERT_DIR, each when set to a non-empty text. getVar returns null for an unset variable.
CaSources caSourcesFrom(const std::function<const char*(const char*)>& getVar, bool withAwsBundle);

// Builds the trust of the sources on top of the PEM bundle at systemBundle (skipped when empty
// or unreadable: a machine without a system store trusts only what was given). Null trust for
// empty sources. Errors name the variable, the path and why.
Err loadCaTrust(const CaSources& src, const std::string& systemBundle,
                std::shared_ptr<const CaTrust>* out);

// loadCaTrust for the process environment with libcurl's default bundle as the system one;
// remembered per set of sources, so each bundle is read once per process. Thread-safe.
Err caTrustFromEnvironment(bool withAwsBundle, std::shared_ptr<const CaTrust>* out);

// False for an "http://" URL (any case), true otherwise: an endpoint without a scheme is https.
bool usesTls(std::string_view url);

// Sets the trust on a handle (nothing for null trust).
void applyCaTrust(CURL* h, const CaTrust* trust);

}  // namespace bf

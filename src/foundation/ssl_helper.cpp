/*
 * Builds the TLS client configuration and keeps one shared instance of it. build_ssl_context
 * starts from a verifying base and tries one source of trusted roots after another, stopping at
 * the first that yields certificates. Peer verification stays on whichever source is used; only
 * the set of roots differs.
 */
#include "foundation/ssl_helper.h"

#include <QFile>
#include <QSslCertificate>
#include <QSslSocket>

#include <filesystem>
#include <optional>

#include "common/logging.h"

namespace morvane::ssl_helper {

namespace {

const log::Logger& logger() {
  static log::Logger lg = log::get("core.ssl_helper");
  return lg;
}

// A verified client configuration with no roots chosen yet.
QSslConfiguration verified_client_base() {
  QSslConfiguration config = QSslConfiguration::defaultConfiguration();
  // VerifyPeer makes the handshake fail when the server's certificate does not verify.
  config.setPeerVerifyMode(QSslSocket::VerifyPeer);
  config.setProtocol(QSsl::TlsV1_2OrLater);
  return config;
}

// Non-empty roots mean success. Otherwise either `missing` is set or `error` says why, and
// build_ssl_context logs the two at different levels.
struct BundleLoad {
  bool missing = false;
  std::string error;
  QList<QSslCertificate> roots;
};

BundleLoad load_bundle(const std::string& path) {
  BundleLoad out;
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be examined counts as missing, as
  // does a directory.
  if (path.empty() || !std::filesystem::is_regular_file(path, ec)) {
    out.missing = true;
    return out;
  }
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    out.error = file.errorString().toStdString();
    return out;
  }
  out.roots = QSslCertificate::fromData(file.readAll(), QSsl::Pem);
  if (out.roots.isEmpty()) out.error = "no PEM certificate could be read";
  return out;
}

}  // namespace

QSslConfiguration build_ssl_context(const std::string& bundle_path) {
  QSslConfiguration config = verified_client_base();

  BundleLoad bundle = load_bundle(bundle_path);
  if (!bundle.roots.isEmpty()) {
    config.setCaCertificates(bundle.roots);
    MLOG_DEBUG(logger(), "SSL context loaded CA bundle: {}", bundle_path);
    return config;
  }
  if (bundle.missing) {
    MLOG_DEBUG(logger(), "CA bundle not found at {}", bundle_path);
  } else {
    MLOG_WARNING(logger(), "Failed to load CA bundle {}: {}; using the system certificate store", bundle_path,
                 bundle.error);
  }

  const QList<QSslCertificate> system_roots = QSslConfiguration::systemCaCertificates();
  if (!system_roots.isEmpty()) {
    config.setCaCertificates(system_roots);
    MLOG_DEBUG(logger(), "SSL context loaded system default CA certificates");
    return config;
  }

  // This second read matters when the file became readable after the first try.
  bundle = load_bundle(bundle_path);
  if (!bundle.roots.isEmpty()) {
    config.setCaCertificates(bundle.roots);
    MLOG_DEBUG(logger(), "SSL context loaded CA bundle: {}", bundle_path);
    return config;
  }
  MLOG_DEBUG(logger(), "SSL context uses the TLS library's default verified client context");
  // No roots were set on this path, so those of Qt's default configuration remain in force.
  return config;
}

QSslConfiguration get_ssl_context() {
  // Built once (a static's initialisation is thread-safe) and never destroyed:
  // its certificates belong to the TLS backend, which may be gone by the time
  // static destructors run.
  static const QSslConfiguration* shared = new QSslConfiguration(build_ssl_context(CA_BUNDLE_PATH));
  // Returns a copy, so a caller may adjust its own without changing the shared one.
  return *shared;
}

}  // namespace morvane::ssl_helper

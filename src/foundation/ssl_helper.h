#pragma once
// The process's one verified TLS client configuration: the server certificate
// is required and checked against the trusted roots, and the host name is
// checked. The signal link's WebSocket and every HTTPS request use it.
#include <QSslConfiguration>

#include <string>

namespace morvane::ssl_helper {

// Debian's ca-certificates bundle (the Mozilla CA list, kept current by the
// distribution).
inline constexpr const char* CA_BUNDLE_PATH = "/etc/ssl/certs/ca-certificates.crt";

// The shared configuration, built on the first call; later changes of the
// machine's certificate store are not picked up.
QSslConfiguration get_ssl_context();

// Builds a configuration the way get_ssl_context does, with the roots taken
// from `bundle_path` first, then the system store, then the bundle once more,
// then the TLS library's default roots.
QSslConfiguration build_ssl_context(const std::string& bundle_path);

}  // namespace morvane::ssl_helper

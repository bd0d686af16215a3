/*
 * Checks the TLS configurations from ssl_helper by their contents and by real handshakes with a
 * loopback server whose certificate comes from a test CA. The CA and the server key are made once
 * for the suite, while each test gets its own server. A test picks a configuration, connect_as
 * tries it under a chosen host name, and the result tells whether encryption was reached and which
 * errors came up. The shared configuration lacks the test CA, so success needs that CA added or a
 * bundle that holds it.
 */
#include "foundation/ssl_helper.h"

#include <gtest/gtest.h>

#include <QSslCertificate>
#include <QSslSocket>

#include <fstream>

#include "support/loopback_http_server.h"
#include "support/qt_app.h"
#include "support/test_env.h"
#include "support/test_pki.h"

using namespace morvane;
using morvane::test::LoopbackHttpServer;

namespace {

// encrypted stays false after a timeout too, so errors is what tells a refused certificate from a
// server that did not respond.
struct Handshake {
  bool encrypted = false;
  QList<QSslError::SslError> errors;
  bool has(QSslError::SslError e) const { return errors.contains(e); }
};

class TlsContextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test::ensure_qt_app();
    // Owned by the suite and freed in TearDownTestSuite; the tests only read it.
    pki = new test::TestPki(test::make_test_pki({"localhost"}));
  }
  static void TearDownTestSuite() {
    delete pki;
    pki = nullptr;
  }

  void SetUp() override {
    server = std::make_unique<LoopbackHttpServer>(LoopbackHttpServer::Tls{pki->server_cert_pem, pki->server_key_pem});
  }

  static QSslCertificate test_ca() {
    return QSslCertificate(QByteArray::fromStdString(pki->ca_cert_pem), QSsl::Pem);
  }

  // Connects to the loopback server as `peer_name` with `config`.
  Handshake connect_as(const QSslConfiguration& config, const QString& peer_name) {
    QSslSocket socket;
    socket.setSslConfiguration(config);
    socket.connectToHostEncrypted("127.0.0.1", static_cast<quint16>(server->port()), peer_name);
    Handshake out;
    out.encrypted = socket.waitForEncrypted(5000);
    for (const QSslError& e : socket.sslHandshakeErrors()) out.errors.push_back(e.error());
    socket.abort();
    return out;
  }

  static test::TestPki* pki;
  std::unique_ptr<LoopbackHttpServer> server;
};

test::TestPki* TlsContextTest::pki = nullptr;

}  // namespace

TEST_F(TlsContextTest, SharedContextVerifiesPeerAgainstTheBundle) {
  const QSslConfiguration config = ssl_helper::get_ssl_context();
  EXPECT_EQ(config.peerVerifyMode(), QSslSocket::VerifyPeer);
  EXPECT_FALSE(config.caCertificates().isEmpty());
  EXPECT_FALSE(config.caCertificates().contains(test_ca()));
  // Built once: the same roots on every call.
  EXPECT_EQ(ssl_helper::get_ssl_context().caCertificates(), config.caCertificates());
}

TEST_F(TlsContextTest, RefusesAServerWhoseCaIsNotTrusted) {
  const Handshake h = connect_as(ssl_helper::get_ssl_context(), "localhost");
  EXPECT_FALSE(h.encrypted);
  // The error reported for an unknown issuer can vary with the chain and the TLS library, so one
  // of these three is enough.
  EXPECT_TRUE(h.has(QSslError::UnableToGetLocalIssuerCertificate) || h.has(QSslError::CertificateUntrusted) ||
              h.has(QSslError::UnableToVerifyFirstCertificate))
      << h.errors.size();
}

TEST_F(TlsContextTest, RefusesAWrongHostNameEvenWithTheCaTrusted) {
  QSslConfiguration config = ssl_helper::get_ssl_context();
  // Changes only this local copy; the shared configuration stays without the test CA.
  config.addCaCertificate(test_ca());
  const Handshake h = connect_as(config, "wrong.example");
  EXPECT_FALSE(h.encrypted);
  EXPECT_TRUE(h.has(QSslError::HostNameMismatch));
}

TEST_F(TlsContextTest, AcceptsTheServerOnceItsCaIsAdded) {
  QSslConfiguration config = ssl_helper::get_ssl_context();
  config.addCaCertificate(test_ca());
  const Handshake h = connect_as(config, "localhost");
  EXPECT_TRUE(h.encrypted);
  EXPECT_TRUE(h.errors.isEmpty());
}

// The bundle comes first: a bundle holding only the test CA trusts that CA
// and nothing of the system store.
TEST_F(TlsContextTest, RootsComeFromTheBundleFirst) {
  const std::string path = test::make_temp_dir("ca") + "/bundle.pem";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << pki->ca_cert_pem;
  test::LogCapture logs;
  const QSslConfiguration config = ssl_helper::build_ssl_context(path);
  ASSERT_EQ(config.caCertificates().size(), 1);
  EXPECT_TRUE(logs.contains(path));
  EXPECT_TRUE(connect_as(config, "localhost").encrypted);
}

TEST_F(TlsContextTest, FallsBackToTheSystemStore) {
  const std::string dir = test::make_temp_dir("ca");
  const std::string broken = dir + "/broken.pem";
  std::ofstream(broken) << "not a certificate\n";
  struct Case {
    std::string path;
    bool warns;
  };
  // A missing bundle is normal and brings no warning, while one that exists but holds no
  // certificate does. Both end with the system roots.
  for (const Case& c : {Case{dir + "/missing.pem", false}, Case{broken, true}}) {
    SCOPED_TRACE(c.path);
    test::LogCapture logs;
    const QSslConfiguration config = ssl_helper::build_ssl_context(c.path);
    EXPECT_EQ(config.peerVerifyMode(), QSslSocket::VerifyPeer);
    EXPECT_FALSE(config.caCertificates().isEmpty());
    EXPECT_TRUE(logs.contains("SSL context loaded system default CA certificates"));
    bool warned = false;
    for (const auto& r : logs.handler().records()) warned |= r.level == log::Level::Warning;
    EXPECT_EQ(warned, c.warns);
    EXPECT_FALSE(connect_as(config, "localhost").encrypted);
  }
}

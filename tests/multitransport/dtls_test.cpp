// DTLS for the lossy flow: a DTLS 1.2 client (OpenSSL over memory BIOs, one flight per
// "datagram") against the server connection: handshake, data both ways with every record within
// one datagram of the MTU, the states' errors, queued datagrams not overwritten, key mismatch.
#include "server/rdp/server/multitransport/dtls.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <thread>

#include "tests/multitransport/dtls_client.hpp"
#include "tests/support/tls_test_context.hpp"

using namespace tessel::multitransport;
using base::Bytes;
using kx_test::Client;
using kx_test::records;

namespace {

const Bytes kPeerId = {'1', '2', '7', '.', '0', '.', '0', '.', '1', ':', '9'};

using Material = kx_test::TestCertDer;
Material make_material() { return kx_test::make_test_cert_der(); }

bool handshake(Client& c, DtlsConn& s) {
  for (int i = 0; i < 10; ++i) {
    bool done = c.step();
    for (const auto& rec : records(c.take())) {
      auto r = s.read_datagram(rec);
      if (!r) return false;
      c.give(*r);
    }
    if (done && s.established()) return true;
  }
  return c.step() && s.established();
}

}  // namespace

TEST(Dtls, HandshakeAndDataBothWaysWithinTheMtu) {
  auto m = make_material();
  auto ctx = DtlsServerContext::from_der(m.cert, m.key);
  ASSERT_TRUE(ctx) << ctx.error().to_string();
  auto conn = (*ctx)->new_conn(kPeerId);
  ASSERT_TRUE(conn);
  DtlsConn& s = **conn;
  EXPECT_TRUE(s.read_datagram({}).value().empty()) << "nothing before the ClientHello";
  EXPECT_FALSE(s.send(Bytes{1}));
  EXPECT_FALSE(s.recv(Bytes{1}));
  Client c;
  ASSERT_TRUE(handshake(c, s));
  EXPECT_STREQ(SSL_get_version(c.ssl), "DTLSv1.2");

  // Server to client: 10 KB cut into records that each fit one datagram.
  Bytes big(10000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  auto dgs = s.send(big);
  ASSERT_TRUE(dgs);
  EXPECT_GE(dgs->size(), 10u);
  for (const auto& d : *dgs) EXPECT_LE(d.size(), static_cast<size_t>(DtlsConn::kMtu));
  c.give(*dgs);
  EXPECT_EQ(c.read_all(), big);
  EXPECT_TRUE(s.send({}).value().empty());

  // Client to server: two records queued before the server reads; neither overwrites the other.
  SSL_write(c.ssl, "first", 5);
  Bytes d1 = c.take();
  SSL_write(c.ssl, "second", 6);
  Bytes d2 = c.take();
  EXPECT_TRUE(s.read_datagram(d1).value().empty()) << "established: the datagram waits for recv";
  auto got = s.recv(d2);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ(std::string(got->value().begin(), got->value().end()), "firstsecond");
  auto none = s.recv({});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(Dtls, FailedHandshakeStaysFailed) {
  auto m = make_material();
  auto ctx = DtlsServerContext::from_der(m.cert, m.key);
  ASSERT_TRUE(ctx);
  auto conn = std::move((*ctx)->new_conn(kPeerId)).value();
  // A client that offers only DTLS 1.0, below the server's minimum: its ClientHello parses and
  // the handshake fails for it (after the cookie exchange, if the server asks for one first).
  Client c;
  SSL_set_security_level(c.ssl, 0);
  ASSERT_EQ(SSL_set_min_proto_version(c.ssl, DTLS1_VERSION), 1);
  ASSERT_EQ(SSL_set_max_proto_version(c.ssl, DTLS1_VERSION), 1);
  EXPECT_FALSE(c.step());
  base::Result<std::vector<Bytes>> r = std::vector<Bytes>{};
  for (int round = 0; round < 3 && r; ++round) {
    auto hello = records(c.take());
    ASSERT_FALSE(hello.empty());
    for (const auto& rec : hello) {
      r = conn->read_datagram(rec);
      if (!r) break;
      c.give(*r);
    }
    if (r) c.step();
  }
  ASSERT_FALSE(r) << "the handshake did not fail";
  EXPECT_EQ(conn->state(), DtlsConn::State::Failed);
  auto again = conn->read_datagram(Bytes{1});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().to_string(), "DTLS conn already failed");
  EXPECT_FALSE(conn->established());
  EXPECT_FALSE(conn->send(Bytes{1}));
}

TEST(Dtls, MismatchedOrTruncatedMaterialIsRefused) {
  auto a = make_material();
  auto b = make_material();
  EXPECT_FALSE(DtlsServerContext::from_der(a.cert, b.key)) << "key of another certificate";
  EXPECT_FALSE(DtlsServerContext::from_der(base::ByteView(a.cert).first(a.cert.size() / 2), a.key));
  security::PrivateKeyDer cut(a.key.format, Bytes(a.key.der.begin(), a.key.der.begin() + 10));
  EXPECT_FALSE(DtlsServerContext::from_der(a.cert, cut));
  EXPECT_TRUE(DtlsServerContext::from_der(a.cert, a.key));
}

TEST(Dtls, LostServerFlightIsRetransmittedOnTheTimer) {
  auto m = make_material();
  auto s =
      std::move(std::move(DtlsServerContext::from_der(m.cert, m.key)).value()->new_conn(kPeerId))
          .value();
  Client c;
  c.step();
  // The cookie exchange first; then the server's flight.
  auto verify = s->read_datagram(c.take());
  ASSERT_TRUE(verify);
  c.give(*verify);
  c.step();
  auto flight = s->read_datagram(c.take());
  ASSERT_TRUE(flight);
  ASSERT_FALSE(flight->empty());
  // The flight is lost; after the timer's interval the server sends it again.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  auto again = s->on_timer();
  ASSERT_FALSE(again.empty());
  c.give(again);
  EXPECT_TRUE(handshake(c, *s));
}

// The first answer to a ClientHello is a HelloVerifyRequest no larger than the hello; the
// handshake goes on only when the client echoes the cookie, and a cookie made for one peer does
// not open a connection made for another.
TEST(Dtls, HandshakeStartsWithACookieBoundToThePeer) {
  auto m = make_material();
  auto ctx = std::move(DtlsServerContext::from_der(m.cert, m.key)).value();
  auto s = std::move(ctx->new_conn(kPeerId)).value();
  Client c;
  c.step();
  Bytes hello = c.take();
  auto verify = s->read_datagram(hello);
  ASSERT_TRUE(verify);
  ASSERT_EQ(verify->size(), 1u);
  const Bytes& hvr = verify->front();
  ASSERT_GE(hvr.size(), 14u);
  EXPECT_EQ(hvr[0], 0x16) << "a handshake record";
  EXPECT_EQ(hvr[13], 3) << "HelloVerifyRequest";
  EXPECT_LE(hvr.size(), hello.size());
  c.give(*verify);
  c.step();
  Bytes with_cookie = c.take();

  // The same ClientHello with its cookie, given to a connection made for another peer: refused.
  Bytes other_id = kPeerId;
  other_id.back() = '8';
  auto other = std::move(ctx->new_conn(other_id)).value();
  auto r = other->read_datagram(with_cookie);
  bool server_hello = false;
  if (r)
    for (const auto& d : *r)
      server_hello = server_hello || (d.size() >= 14 && d[0] == 0x16 && d[13] == 2);
  EXPECT_FALSE(server_hello) << "nothing but another HelloVerifyRequest, silence or a failure";
  EXPECT_FALSE(other->established());

  // For the right peer the handshake completes.
  auto flight = s->read_datagram(with_cookie);
  ASSERT_TRUE(flight);
  ASSERT_FALSE(flight->empty());
  EXPECT_NE(flight->front()[13], 3) << "the ServerHello flight";
  c.give(*flight);
  EXPECT_TRUE(handshake(c, *s));
}

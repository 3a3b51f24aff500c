/*
 * Runs the HTTP client against servers started inside the test process and checks both what the
 * client returns and what the servers received. A typical test registers its handlers, starts the
 * server, builds addresses from base_url() and sends with short time-outs. The response's error
 * field tells how an exchange failed, while the server's request count shows whether anything was
 * sent at all. The TLS tests share a fixture with one plain and one encrypted server, so that
 * trust in certificates and redirects between the two can be checked.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "support/http_test_server.h"

namespace varnock {
namespace {

using test::HttpTestServer;

// Short limits keep a failing test from hanging for long. The read time-out is the parameter
// because the time-out tests need their own value; fields not set here keep the defaults of
// HttpOptions.
HttpOptions quick(double read_timeout = 2.0) {
  HttpOptions o;
  o.connect_timeout_seconds = 2.0;
  o.read_timeout_seconds = read_timeout;
  return o;
}

TEST(HttpClientRequest, PostSendsExactlyTheBodyAndHeadersGiven) {
  HttpTestServer server;
  server.on_post("/v1/verify", HttpTestServer::reply(201, R"({"ok": true})"));
  server.start();

  HttpClient client;
  const std::string body = R"({"username": "Sn1per_X", "game_name": "Fortnite"})";
  // The query string is part of the address here and must reach the server unchanged in the
  // request line.
  const auto r = client.post_json(server.base_url() + "/v1/verify?x=1", body,
                                  {{"User-Agent", "Tester/1"}, {"X-Extra", "a b"}}, quick());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(r.body, R"({"ok": true})");

  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_line(), "POST /v1/verify?x=1 HTTP/1.1");
  EXPECT_EQ(got[0].body, body);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // The caller passed no Content-Type, so the client adds it, and it must do so exactly once.
  EXPECT_EQ(got[0].header_count("Content-Type"), 1u);
  EXPECT_EQ(got[0].header("User-Agent"), "Tester/1");
  EXPECT_EQ(got[0].header("X-Extra"), "a b");
  EXPECT_EQ(got[0].header("Content-Length"), std::to_string(body.size()));
  // An Expect header would ask the server for an interim answer before the body is sent, and no
  // Authorization may appear that the caller did not give.
  EXPECT_FALSE(got[0].has_header("Expect"));
  EXPECT_FALSE(got[0].has_header("Authorization"));
}

TEST(HttpClientRequest, GetSendsTheUserAgentAndNoBody) {
  HttpTestServer server;
  server.on_get("/meta.json", HttpTestServer::reply(200, "{}"));
  server.start();

  HttpClient client;
  const auto r = client.get(server.base_url() + "/meta.json", "Varnock/0.1 desktop", quick());
  ASSERT_TRUE(r.ok()) << r.error;
  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_line(), "GET /meta.json HTTP/1.1");
  EXPECT_EQ(got[0].header("User-Agent"), "Varnock/0.1 desktop");
  EXPECT_TRUE(got[0].body.empty());
}

// ok() speaks of the exchange and not of the status: a 429 or 404 that arrives whole leaves error
// unset, and callers must look at status themselves. No handler is registered for /missing, which
// is how the 404 comes about.
TEST(HttpClientRequest, ErrorStatusesAreCompletedExchanges) {
  HttpTestServer server;
  server.on_post("/429", HttpTestServer::reply(429, "slow down", "text/plain"));
  server.start();
  HttpClient client;
  for (const auto& [path, status] :
       std::vector<std::pair<std::string, long>>{{"/429", 429}, {"/missing", 404}}) {
    const auto r = client.post_json(server.base_url() + path, "{}", {}, quick());
    EXPECT_TRUE(r.ok()) << path << ": " << r.error;
    EXPECT_EQ(r.status, status) << path;
  }
}

// Three posts through one client must share a connection. The client's own count gives the
// connections, the server's count proves that all three requests really arrived.
TEST(HttpClientRequest, OneSessionReusesItsConnection) {
  HttpTestServer server;
  server.on_post("/v1/verify", HttpTestServer::reply(200, "{}"));
  server.start();
  HttpClient client;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.post_json(server.base_url() + "/v1/verify", "{}", {}, quick()).ok());
  }
  EXPECT_EQ(client.connections_opened(), 1);
  EXPECT_EQ(server.request_count(), 3u);
}

// A line break inside a value would end the header and let the rest be read as another one, as the
// X-Injected case tries. The client must refuse such values itself, so the server's count stays at
// zero.
TEST(HttpClientRequest, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
  HttpTestServer server;
  server.on_post("/", HttpTestServer::reply(200, "{}"));
  server.start();
  HttpClient client;
  // The last value needs its explicit length of 3, because a string built from the bare literal
  // would stop at the NUL and hold just "a".
  for (const std::string& value :
       std::vector<std::string>{"abc\r\nX-Injected: 1", "abc\ndef", std::string("a\0b", 3)}) {
    const auto r =
        client.post_json(server.base_url() + "/", "{}", {{"Authorization", "Bearer " + value}}, quick());
    EXPECT_EQ(r.error, HTTP_INVALID_HEADER);
  }
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(HttpClientFailure, AddressesThatAreNotHttpOrHttpsAreInvalid) {
  HttpClient client;
  // The cases cover blank text, text without a scheme, schemes other than http and https, an
  // address with no host and one with an empty scheme. Each must fail as an invalid address and
  // not as a connection error.
  for (const std::string url :
       {"", "   ", "not an address", "ftp://127.0.0.1/v1/verify", "file:///etc/passwd",
        "gopher://127.0.0.1:70/", "http://", "://x/v1/verify"}) {
    const auto r = client.post_json(url, "{}", {}, quick());
    EXPECT_EQ(r.error, HTTP_INVALID_URL) << "'" << url << "'";
  }
}

TEST(HttpClientFailure, ClosedPortIsAConnectionError) {
  int port;
  {
    // The inner block ends the server's life before the request is made, which leaves a port
    // number that was in use a moment ago and has no listener now.
    HttpTestServer server;
    server.start();
    port = server.port();
  }
  HttpClient client;
  const auto r =
      client.post_json("http://127.0.0.1:" + std::to_string(port) + "/v1/verify", "{}", {}, quick());
  EXPECT_EQ(r.error, HTTP_CONNECTION_ERROR);
  // Status stays 0 when no response came, so it cannot be mistaken for an HTTP status.
  EXPECT_EQ(r.status, 0);
}

TEST(HttpClientFailure, ServerThatStallsPastTheWaitTimesOut) {
  HttpTestServer server;
  server.on_post("/v1/verify", server.stall(10.0));
  server.start();
  HttpClient client;
  // The handler stalls for 10 seconds and the client waits 0.3, so the time-out comes long before
  // any answer could.
  const auto r = client.post_json(server.base_url() + "/v1/verify", "{}", {}, quick(0.3));
  EXPECT_EQ(r.error, HTTP_TIMEOUT);
  EXPECT_TRUE(r.body.empty());
}

TEST(HttpClientFailure, ServerThatDripsBytesHitsTheWholeExchangeDeadline) {
  // Each byte arrives well within the per-wait time-out, so only the overall deadline ends it.
  HttpTestServer server;
  server.on_get("/feed", server.drip(0.1));
  server.start();
  HttpClient client;
  // With a byte about every 0.1 seconds, the 1.0 second read limit never runs out between bytes;
  // the total of 1.5 seconds has to stop the exchange.
  HttpOptions o = quick(1.0);
  o.total_timeout_seconds = 1.5;
  const auto r = client.get(server.base_url() + "/feed", "t", o);
  EXPECT_EQ(r.error, HTTP_TIMEOUT);
}

// The flag is shared between the client and another thread, hence the shared pointer to an atomic.
// One request is cancelled while it waits for its answer, the next is refused because the flag is
// still set.
TEST(HttpClientFailure, ACancelledSessionStopsTheExchangeInProgressAndStartsNoOther) {
  test::HttpTestServer server;
  server.on_post("/slow", server.stall(600));
  server.start();
  HttpClient client;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  client.set_cancel_flag(cancel);
  // Waiting until the server has counted the request makes sure that the flag is raised during the
  // exchange. Raised earlier, it would test just the refusal to start.
  std::thread closer([&] {
    while (server.request_count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cancel->store(true);
  });
  // No options are passed, so the short limits of quick() do not apply and cannot end the stalled
  // request before the flag does.
  const HttpResponse stopped = client.post_json(server.base_url() + "/slow", "{}", {});
  closer.join();
  EXPECT_EQ(stopped.error, HTTP_CANCELLED);
  const HttpResponse refused = client.post_json(server.base_url() + "/slow", "{}", {});
  EXPECT_EQ(refused.error, HTTP_CANCELLED);
  EXPECT_EQ(server.request_count(), 1u) << "no request is sent once cancelled";
}

TEST(HttpClientFailure, RedirectLoopEndsAsTooManyRedirects) {
  HttpTestServer server;
  // Status 307 keeps the method, so each hop is again a POST and finds this same handler.
  server.on_post("/loop",
                 [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop", 307); });
  server.start();
  HttpClient client;
  HttpOptions o = quick();
  o.max_redirects = 4;
  const auto r = client.post_json(server.base_url() + "/loop", "{}", {}, o);
  EXPECT_EQ(r.error, HTTP_TOO_MANY_REDIRECTS);
  EXPECT_EQ(server.request_count(), 5u);  // the first request and four redirects
}

TEST(HttpClientFailure, BodiesBeyondTheCapAreRefused) {
  HttpTestServer server;
  // One byte over the default cap, the smallest body that must be refused.
  const std::string big(DEFAULT_MAX_RESPONSE_BYTES + 1, 'x');
  server.on_get("/big", HttpTestServer::reply(200, big, "text/plain"));
  // A chunked response carries no Content-Length, so the client cannot learn the size beforehand
  // and has to count the bytes as they arrive. The provider sends 64 KiB blocks until the offset
  // reaches three times the cap, so the body does end even if the client fails to stop it.
  server.on_get("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 3 * DEFAULT_MAX_RESPONSE_BYTES) {
        sink.done();
        return true;
      }
      const std::string block(64 * 1024, 'y');
      return sink.write(block.data(), block.size());
    });
  });
  server.on_get("/exact", HttpTestServer::reply(200, std::string(100, 'z'), "text/plain"));
  server.start();
  HttpClient client;

  EXPECT_EQ(client.get(server.base_url() + "/big", "t", quick()).error, HTTP_RESPONSE_TOO_LARGE);
  EXPECT_EQ(client.get(server.base_url() + "/chunked", "t", quick()).error, HTTP_RESPONSE_TOO_LARGE);

  HttpOptions small = quick();
  // The cap is inclusive: a body of 100 bytes passes with a cap of 100 and is refused with 99.
  small.max_response_bytes = 100;
  const auto at_limit = client.get(server.base_url() + "/exact", "t", small);
  ASSERT_TRUE(at_limit.ok()) << at_limit.error;
  EXPECT_EQ(at_limit.body.size(), 100u);
  small.max_response_bytes = 99;
  EXPECT_EQ(client.get(server.base_url() + "/exact", "t", small).error, HTTP_RESPONSE_TOO_LARGE);
}

TEST(HttpClientRedirect, FollowsWithinTheBoundKeepingPostFor307) {
  HttpTestServer server;
  server.on_post("/old",
                 [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/new", 307); });
  // Echoing the body shows that the 307 hop carried the original payload along and not just the
  // method.
  server.on_post("/new", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + req.body, "text/plain");
  });
  server.on_post("/moved",
                 [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/landing", 302); });
  server.on_get("/landing", HttpTestServer::reply(200, "landed", "text/plain"));
  server.start();
  HttpClient client;

  const auto kept = client.post_json(server.base_url() + "/old", "{\"a\": 1}", {}, quick());
  ASSERT_TRUE(kept.ok()) << kept.error;
  EXPECT_EQ(kept.body, "got {\"a\": 1}");
  EXPECT_EQ(kept.redirects, 1);
  // The response reports the address it finally came from, not the one that was asked for.
  EXPECT_EQ(kept.url, server.base_url() + "/new");

  // A 302 after a POST continues as a GET without the body, as browsers do.
  const auto changed = client.post_json(server.base_url() + "/moved", "{}", {}, quick());
  ASSERT_TRUE(changed.ok()) << changed.error;
  EXPECT_EQ(changed.body, "landed");
  EXPECT_EQ(server.requests().back().request_line(), "GET /landing HTTP/1.1");
}

TEST(HttpClientRedirect, TokenIsNotCarriedToAnotherHost) {
  HttpTestServer other;
  other.on_post("/v1/verify", HttpTestServer::reply(200, "{}"));
  other.start();
  HttpTestServer first;
  // The redirect target is spelled with the host name localhost and the port of the second server.
  const std::string target = "http://localhost:" + std::to_string(other.port()) + "/v1/verify";
  first.on_post("/v1/verify",
                [target](const httplib::Request&, httplib::Response& res) { res.set_redirect(target, 307); });
  first.start();

  HttpClient client;
  const auto r =
      client.post_json(first.base_url() + "/v1/verify", "{}", {{"Authorization", "Bearer secret"}}, quick());
  ASSERT_TRUE(r.ok()) << r.error;
  // The redirect must have been followed for the missing header to mean anything, and the check
  // also guards the index below.
  ASSERT_EQ(other.request_count(), 1u);
  EXPECT_FALSE(other.requests()[0].has_header("Authorization"));
  EXPECT_EQ(first.requests()[0].header("Authorization"), "Bearer secret");
}

// Each test gets a fresh pair of servers, so request counts start at zero. The plain server has to
// start first, because the downgrade handler of the TLS server needs its address, port included.
class HttpClientTls : public ::testing::Test {
 protected:
  void SetUp() override {
    plain_.on_post("/v1/verify", HttpTestServer::reply(200, R"({"plain": true})"));
    plain_.start();
    tls_.on_post("/v1/verify", HttpTestServer::reply(200, R"({"results": []})"));
    const std::string down = plain_.base_url() + "/v1/verify";
    tls_.on_post("/downgrade",
                 [down](const httplib::Request&, httplib::Response& res) { res.set_redirect(down, 307); });
    tls_.start();
  }
  HttpTestServer plain_;
  HttpTestServer tls_{true};
};

TEST_F(HttpClientTls, UntrustedCertificateFails) {
  HttpClient client;  // the system store only: the throw-away certificate is not in it
  const auto r = client.post_json(tls_.base_url() + "/v1/verify", "{}", {}, quick());
  EXPECT_EQ(r.error, HTTP_SSL_ERROR);
  // The handshake fails before any HTTP is spoken, so the server counts no request.
  EXPECT_EQ(tls_.request_count(), 0u);
}

TEST_F(HttpClientTls, TrustedCertificateSucceeds) {
  HttpClient client;
  client.set_ca_file(tls_.ca_file().string());
  const auto r = client.post_json(tls_.base_url() + "/v1/verify", "{}", {}, quick());
  ASSERT_TRUE(r.ok()) << r.error;
  EXPECT_EQ(r.body, R"({"results": []})");
}

// The certificate's issuer is accepted here as in the test above; the failure comes from the name
// localhost, which the certificate does not cover.
TEST_F(HttpClientTls, TrustedCertificateForAnotherNameFails) {
  HttpClient client;
  client.set_ca_file(tls_.ca_file().string());
  const auto r =
      client.post_json("https://localhost:" + std::to_string(tls_.port()) + "/v1/verify", "{}", {}, quick());
  EXPECT_EQ(r.error, HTTP_SSL_ERROR);
}

// The same redirect from https to http is judged by whether the request has an Authorization
// header. With one, the client stops before contacting the plain server, so its count stays at
// zero; without one, it follows and returns the plain server's answer.
TEST_F(HttpClientTls, RedirectToPlainHttpFailsOnlyWhileATokenIsSet) {
  HttpClient client;
  client.set_ca_file(tls_.ca_file().string());
  const auto with_token =
      client.post_json(tls_.base_url() + "/downgrade", "{}", {{"Authorization", "Bearer t0ken"}}, quick());
  EXPECT_EQ(with_token.error, HTTP_INSECURE_REDIRECT);
  EXPECT_EQ(plain_.request_count(), 0u);

  const auto without = client.post_json(tls_.base_url() + "/downgrade", "{}", {}, quick());
  ASSERT_TRUE(without.ok()) << without.error;
  EXPECT_EQ(without.body, R"({"plain": true})");
}

}  // namespace
}  // namespace varnock

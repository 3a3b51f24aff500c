/*
 * Checks the client of the verification service in two layers. The first tests call the plain
 * functions that join the address, build the request body, map a response and judge whether a
 * token may travel, with no network involved. The BackendExchange tests then run whole lookups,
 * most of them against a local HTTP server, and compare the results and the error name that come
 * back as a pair. One HttpClient per test is shared by its clients, which is what makes connection
 * reuse and the choice of CA file visible.
 */
#include "identity/backend_client.h"

#include <gtest/gtest.h>

#include "support/http_test_server.h"

namespace varnock {
namespace {

using test::HttpTestServer;

// White space includes characters beyond ASCII: U+3000, the ideographic space, does not count as
// an address either.
TEST(BackendConfig, ConfiguredWhenTheAddressHoldsMoreThanWhiteSpace) {
  EXPECT_FALSE(BackendConfig{}.configured());
  EXPECT_FALSE(BackendConfig{"   "}.configured());
  EXPECT_FALSE(BackendConfig{"\t\n\u3000"}.configured());
  EXPECT_TRUE(BackendConfig{" http://x "}.configured());
  EXPECT_DOUBLE_EQ(BackendConfig{"http://x"}.timeout_seconds, 5.0);
}

// All slashes at the end are dropped before the path is added, and a path already in the base,
// such as /api, is kept. In the last case the address ends in a space, so there is no slash to
// drop.
TEST(BackendRequest, AddressJoin) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://api.example.org", "https://api.example.org/v1/verify"},
      {"https://api.example.org/", "https://api.example.org/v1/verify"},
      {"https://api.example.org//", "https://api.example.org/v1/verify"},
      {"https://host/api/", "https://host/api/v1/verify"},
      {" https://host ", " https://host /v1/verify"},  // not trimmed: the dialog stores it trimmed
  };
  for (const auto& [base, url] : cases) EXPECT_EQ(backend_verify_url(base), url) << base;
}

TEST(BackendRequest, BodyIsCompactAsciiJsonInMemberOrder) {
  EXPECT_EQ(backend_request_body("Sn1per_X", "Fortnite", ""),
            R"({"username": "Sn1per_X", "game_name": "Fortnite", "platform": ""})");
  EXPECT_EQ(backend_request_body("Jos\u00e9\U0001F3AE \"q\"", "", "psn"),
            R"({"username": "Jos\u00e9\ud83c\udfae \"q\"", "game_name": "", "platform": "psn"})");
  // Broken UTF-8 is sent as U+FFFD rather than failing the lookup.
  EXPECT_EQ(backend_request_body("a\xFF", "", ""),
            R"({"username": "a\ufffd", "game_name": "", "platform": ""})");
}

// The status is judged before the body: a 429 with a usable result list still gives "rate_limited"
// and no results, while a 204 with a body is mapped like a 200. JSONDecodeError means the text did
// not parse, which includes a byte order mark or text after the value. InvalidResponse means it
// parsed but has the wrong shape. A results member that is missing or null counts as an empty
// list, but an object or a string in its place does not.
TEST(BackendResponse, StatusesAndBodies) {
  struct Case {
    long status;
    std::string body;
    std::optional<std::string> error;
    std::size_t results;
  };
  const std::vector<Case> cases = {
      {429, R"({"results": [{}]})", "rate_limited", 0},
      {404, "", "http_404", 0},
      {500, "{}", "http_500", 0},
      {503, "busy", "http_503", 0},
      {400, "{}", "http_400", 0},
      {200, "{}", std::nullopt, 0},
      {200, R"({"results": []})", std::nullopt, 0},
      {200, R"({"results": null})", std::nullopt, 0},
      {200, R"({"other": 1, "results": [{}, {}]})", std::nullopt, 2},
      {204, R"({"results": [{}]})", std::nullopt, 1},
      {200, "", "JSONDecodeError", 0},
      {200, "<html>oops</html>", "JSONDecodeError", 0},
      {200, "{\"results\": []} trailing", "JSONDecodeError", 0},
      {200, "\xEF\xBB\xBF{}", "JSONDecodeError", 0},
      {200, R"({"results": [{"confidence": 1e400}]})", "JSONDecodeError", 0},  // beyond a double
      {200, "[]", "InvalidResponse", 0},
      {200, "\"text\"", "InvalidResponse", 0},
      {200, "null", "InvalidResponse", 0},
      {200, R"({"results": {}})", "InvalidResponse", 0},
      {200, R"({"results": "none"})", "InvalidResponse", 0},
      {200, R"({"results": [1, "x", null, [], {"source_name": "kept"}]})", std::nullopt, 1},
  };
  for (const auto& c : cases) {
    const auto [results, error] = map_backend_response(c.status, c.body);
    EXPECT_EQ(error, c.error) << c.status << " " << c.body;
    EXPECT_EQ(results.size(), c.results) << c.status << " " << c.body;
  }
}

// The body starts with two items that are not objects, followed by more objects than the limit
// allows. If the skipped ones used up places, the last result kept would be two numbers lower.
TEST(BackendResponse, OnlyTheFirstResultsAreKeptAndSkippedItemsDoNotCount) {
  std::string body = R"({"results": [1, "x", )";
  for (std::size_t i = 0; i < MAX_BACKEND_RESULTS + 5; ++i)
    body += R"({"source_name": "S)" + std::to_string(i) + R"("}, )";
  // Each round of the loop leaves a comma behind, so one more item has to follow to keep the JSON
  // valid.
  body += R"({"source_name": "last"}]})";
  const auto [results, error] = map_backend_response(200, body);
  EXPECT_FALSE(error.has_value());
  ASSERT_EQ(results.size(), MAX_BACKEND_RESULTS);
  EXPECT_EQ(results.front().source_name, "S0");
  EXPECT_EQ(results.back().source_name, "S" + std::to_string(MAX_BACKEND_RESULTS - 1));
}

TEST(BackendResponse, ItemMapping) {
  // Four items for four cases: every member set plus one unknown, an error text, an empty error
  // text, and nothing at all.
  const auto [results, error] = map_backend_response(200, R"({"results": [
    {"source_name": "Tracker Site", "source_type": "tracker", "source_url": "https://t.example/u/1",
     "matched_username": "Sn1per_X", "platform": "pc", "evidence_text": "Fortnite stats",
     "confidence": 87.9, "last_checked_at": "2024-05-01T12:00:00+00:00", "api_response_summary": "live",
     "error_status": null, "cached": true, "extra": [1]},
    {"error_status": "upstream_down"},
    {"error_status": ""},
    {}
  ]})");
  ASSERT_FALSE(error.has_value());
  ASSERT_EQ(results.size(), 4u);
  LookupResult full;
  full.source_name = "Tracker Site";
  full.source_type = "tracker";
  full.source_url = "https://t.example/u/1";
  full.matched_username = "Sn1per_X";
  full.platform = "pc";
  full.evidence_text = "Fortnite stats";
  full.confidence = 87;
  full.last_checked_at = "2024-05-01T12:00:00+00:00";
  full.api_response_summary = "live";
  EXPECT_EQ(results[0], full);  // cached stays false whatever the service says
  EXPECT_EQ(results[1].error_status, std::optional<std::string>("upstream_down"));
  EXPECT_TRUE(results[1].has_error());
  // An empty error text is kept apart from a missing one, yet it does not count as an error.
  EXPECT_EQ(results[2].error_status, std::optional<std::string>(""));
  EXPECT_FALSE(results[2].has_error());
  // An empty object is a valid item. It yields a result with default values instead of being
  // skipped.
  EXPECT_EQ(results[3], LookupResult{});
}

// The left side is JSON text, so "91" is a number and "\"91\"" a string. Numbers lose their
// fraction and are limited to 0 to 100: 99.99999 gives 99, 250 gives 100 and -0.5 gives 0. A
// string must be a whole integer, with an optional sign and white space around it, so "87.5" is
// refused although the number 87.9 is accepted. An empty string gives 0, but one holding just a
// space is refused. A string of thirty digits ends at 100 instead of overflowing.
TEST(BackendResponse, ConfidenceCoercions) {
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"87.9", 87},
      {"91", 91},
      {"\"91\"", 91},
      {"\" +42 \"", 42},
      {"\"\\u00a042\\t\"", 42},
      {"null", 0},
      {"0", 0},
      {"false", 0},
      {"true", 1},
      {"\"\"", 0},
      {"-0.5", 0},
      {"-7", 0},
      {"\"-7\"", 0},
      {"250", 100},
      {"1e300", 100},
      {"-1e300", 0},
      {"18446744073709551615", 100},
      {"-9223372036854775808", 0},
      {"\"123456789012345678901234567890\"", 100},
      {"99.99999", 99},
      {"\"87.5\"", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"\" \"", std::nullopt},
      {"\"1_000\"", std::nullopt},
      {"\"+\"", std::nullopt},
      {"[]", std::nullopt},
      {"{}", std::nullopt},
  };
  for (const auto& [json, expected] : cases) {
    const auto value = nlohmann::ordered_json::parse(json);
    // Each value is tried twice, first on its own and then inside a response, where a refused one
    // must cost just its own item and leave the exchange without an error.
    EXPECT_EQ(coerce_backend_confidence(value), expected) << json;
    // An item with a confidence of a type the format does not allow is skipped, not failed.
    const auto [results, error] =
        map_backend_response(200, "{\"results\": [{\"confidence\": " + json + "}]}");
    EXPECT_FALSE(error.has_value()) << json;
    EXPECT_EQ(results.size(), expected ? 1u : 0u) << json;
    if (expected && !results.empty()) EXPECT_EQ(results[0].confidence, *expected) << json;
  }
}

TEST(BackendResponse, ItemsWithMembersOfTheWrongTypeAreSkipped) {
  for (const std::string member :
       {"source_name", "source_type", "source_url", "matched_username", "platform", "evidence_text",
        "last_checked_at", "api_response_summary", "error_status"}) {
    // Neither numbers nor booleans are turned into text. The good item after the bad one shows
    // that mapping goes on past a skipped item.
    for (const std::string value : {"1", "true", "[]", "{}", "[\"x\"]"}) {
      const std::string body =
          "{\"results\": [{\"" + member + "\": " + value + "}, {\"source_name\": \"ok\"}]}";
      const auto [results, error] = map_backend_response(200, body);
      EXPECT_FALSE(error.has_value()) << body;
      ASSERT_EQ(results.size(), 1u) << body;
      EXPECT_EQ(results[0].source_name, "ok");
    }
    // Null is treated like a member that is absent, so the item is kept with its default value.
    const auto [nulls, error] = map_backend_response(200, "{\"results\": [{\"" + member + "\": null}]}");
    ASSERT_EQ(nulls.size(), 1u) << member;
    EXPECT_EQ(nulls[0], LookupResult{}) << member;
  }
}

class BackendExchange : public ::testing::Test {
 protected:
  // Builds a new client for each call, so whatever lasts from one lookup to the next lies in
  // session_. The short default time-out keeps a failing test from waiting long.
  BackendOutcome lookup(const std::string& path_or_base, std::string token = "", double timeout = 2.0) {
    BackendLookupClient client({path_or_base, std::move(token), timeout}, session_);
    return client.lookup_username("Sn1per_X", "Fortnite", "");
  }
  std::shared_ptr<HttpClient> session_ = std::make_shared<HttpClient>();
};

TEST_F(BackendExchange, ExactRequestOnTheWire) {
  HttpTestServer server;
  server.on_post("/api/v1/verify", HttpTestServer::reply(200, R"({"results": []})"));
  server.start();

  // The double slash at the end must not reach the request line, and the token, with its space and
  // signs, must arrive unchanged after "Bearer ".
  BackendLookupClient client({server.base_url() + "/api//", "tok en+/="}, session_);
  const auto [results, error] = client.lookup_username("Jos\u00e9", "Call of Duty", "");
  EXPECT_TRUE(results.empty());
  EXPECT_FALSE(error.has_value());

  const auto got = server.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].request_line(), "POST /api/v1/verify HTTP/1.1");
  EXPECT_EQ(got[0].body, R"({"username": "Jos\u00e9", "game_name": "Call of Duty", "platform": ""})");
  EXPECT_EQ(got[0].header("User-Agent"), "Varnock/0.1 desktop");
  EXPECT_EQ(got[0].header("Authorization"), "Bearer tok en+/=");
  // Counting the headers catches one that is sent twice, which reading the value alone would not
  // show.
  EXPECT_EQ(got[0].header_count("Authorization"), 1u);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header_count("Content-Type"), 1u);
}

// An empty token leaves the header out entirely; it is not sent as a bare "Bearer".
TEST_F(BackendExchange, NoTokenNoAuthorizationHeader) {
  HttpTestServer server;
  server.on_post("/v1/verify", HttpTestServer::reply(200, "{}"));
  server.start();
  EXPECT_FALSE(lookup(server.base_url()).second.has_value());
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_FALSE(server.requests()[0].has_header("Authorization"));
}

// What counts is the host as a whole, in either letter case. The entire 127.x.x.x range, localhost
// and [::1] are this machine. A local address that is just the start of a longer name, stands
// before an @ as user information, or appears in the path does not make the host local, and
// neither does a private network address such as 10.0.0.5. An address with spaces in front is
// refused too.
TEST(BackendTransport, TheTokenTravelsOnlyOverHttpsOrToThisMachine) {
  struct Case {
    const char* url;
    bool safe;
  };
  const Case cases[] = {
      {"https://verify.example.invalid", true},
      {"HTTPS://verify.example.invalid", true},
      {"http://127.0.0.1:8080/api", true},
      {"http://127.12.0.9", true},
      {"http://localhost:9000", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:8000/", true},
      {"http://verify.example.invalid", false},
      {"HTTP://verify.example.invalid", false},
      {"http://127.0.0.1.evil.invalid/", false},
      {"http://localhost.evil.invalid", false},
      {"http://127.0.0.1@evil.invalid/", false},
      {"http://evil.invalid/127.0.0.1", false},
      {"http://10.0.0.5:8080", false},
      {"  http://verify.example.invalid", false},
  };
  for (const auto& c : cases) EXPECT_EQ(token_transport_is_safe(c.url), c.safe) << c.url;
}

TEST_F(BackendExchange, ATokenIsNeverSentInTheClearToAnotherMachine) {
  // The client gives up with its own error name and does not send the request without the token.
  EXPECT_EQ(lookup("http://verify.example.invalid", "secret"), BackendOutcome({}, "InsecureTransport"));
  // Without a token the same address is tried (and fails to connect here).
  const auto [results, error] = lookup("http://verify.example.invalid", "", 1.0);
  ASSERT_TRUE(error.has_value());
  // Which error comes back depends on the network of the test machine, so the test just rules out
  // the transport check.
  EXPECT_NE(*error, "InsecureTransport");

  HttpTestServer server;
  server.on_post("/v1/verify", HttpTestServer::reply(200, "{}"));
  server.start();
  EXPECT_FALSE(lookup(server.base_url(), "secret").second.has_value()) << "loopback over http is allowed";
  EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer secret");
}

TEST_F(BackendExchange, NotConfiguredSendsNothing) {
  // The check for a missing address comes before the one on the token's transport, otherwise this
  // would be InsecureTransport.
  EXPECT_EQ(lookup("   ", "token"), BackendOutcome({}, "backend_not_configured"));
  EXPECT_EQ(lookup(""), BackendOutcome({}, "backend_not_configured"));
}

TEST_F(BackendExchange, AnswersOfTheRealServer) {
  HttpTestServer server;
  server.on_post("/ok/v1/verify",
                 HttpTestServer::reply(200, R"({"results": [{"source_name": "A", "matched_username":
    "Sn1per_X", "confidence": "91"}, {"source_name": "B", "error_status": "quota"}]})"));
  server.on_post("/empty-object/v1/verify", HttpTestServer::reply(200, "{}"));
  server.on_post("/empty-results/v1/verify", HttpTestServer::reply(200, R"({"results": []})"));
  server.on_post("/429/v1/verify", HttpTestServer::reply(429, R"({"results": [{}]})"));
  server.on_post("/500/v1/verify", HttpTestServer::reply(500, "{}"));
  server.on_post("/503/v1/verify", HttpTestServer::reply(503, "", "text/plain"));
  server.on_post("/empty-body/v1/verify", HttpTestServer::reply(200, "", "application/json"));
  server.on_post("/html/v1/verify", HttpTestServer::reply(200, "<h1>hello</h1>", "text/html"));
  // Two MiB of spaces between brackets are valid JSON, so only the size limit can give
  // ResponseTooLarge; without it the array would be reported as InvalidResponse.
  server.on_post("/big/v1/verify", HttpTestServer::reply(200, "[" + std::string(2 * 1024 * 1024, ' ') + "]"));
  server.on_post("/loop/v1/verify", [](const httplib::Request&, httplib::Response& res) {
    // A 307 keeps the method and the body, so each hop is another POST to this same handler until
    // the client's redirect limit ends it.
    res.set_redirect("/loop/v1/verify", 307);
  });
  // The stall has to be longer than the 0.3 seconds allowed in the last check, so that the
  // time-out and not the reply ends the exchange.
  server.on_post("/stall/v1/verify", server.stall(10));
  server.start();
  const auto base = server.base_url();

  const auto [ok, ok_error] = lookup(base + "/ok", "t");
  EXPECT_FALSE(ok_error.has_value());
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0].confidence, 91);
  // An error inside one result stays with that result; the exchange as a whole has none.
  EXPECT_EQ(ok[1].error_status, std::optional<std::string>("quota"));

  struct Case {
    std::string path;
    std::optional<std::string> error;
  };
  // No handler is registered for /missing, so its 404 is the server's own answer.
  const std::vector<Case> cases = {
      {"/empty-object", std::nullopt},
      {"/empty-results", std::nullopt},
      {"/429", "rate_limited"},
      {"/missing", "http_404"},
      {"/500", "http_500"},
      {"/503", "http_503"},
      {"/empty-body", "JSONDecodeError"},
      {"/html", "JSONDecodeError"},
      {"/big", "ResponseTooLarge"},
      {"/loop", "TooManyRedirects"},
  };
  for (const auto& c : cases) {
    const auto [results, error] = lookup(base + c.path);
    EXPECT_TRUE(results.empty()) << c.path;
    EXPECT_EQ(error, c.error) << c.path;
  }
  // A small time-out from the configuration ends a stalled exchange.
  EXPECT_EQ(lookup(base + "/stall", "", 0.3), BackendOutcome({}, "Timeout"));
}

TEST_F(BackendExchange, ClientsSharingASessionShareItsConnection) {
  HttpTestServer server;
  server.on_post("/v1/verify", HttpTestServer::reply(200, "{}"));
  server.start();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(lookup(server.base_url()).second.has_value());
  // Three clients were built and dropped, yet the session opened a single connection: keeping it
  // alive is the session's work, not the client's.
  EXPECT_EQ(session_->connections_opened(), 1);
}

// The server speaks TLS with a certificate whose CA the session does not know yet. The handshake
// has to fail before a request goes out, which the count of zero requests confirms.
TEST_F(BackendExchange, UntrustedCertificateFails) {
  HttpTestServer server(true);
  server.on_post("/v1/verify", HttpTestServer::reply(200, R"({"results": [{"source_name": "A"}]})"));
  server.start();
  EXPECT_EQ(lookup(server.base_url(), "secret"), BackendOutcome({}, "SSLError"));
  EXPECT_EQ(server.request_count(), 0u);  // the token never left

  // The CA file is set on the session already in use, so it must take effect for the next
  // connection without a new HttpClient.
  session_->set_ca_file(server.ca_file().string());
  const auto [results, error] = lookup(server.base_url(), "secret");
  EXPECT_FALSE(error.has_value());
  EXPECT_EQ(results.size(), 1u);
}

TEST_F(BackendExchange, UnreachableAndInvalidAddresses) {
  int port;
  {
    // Starting a server and letting it go at the end of the block gives a port that was free a
    // moment ago and now has no listener, so connecting is refused.
    HttpTestServer gone;
    gone.start();
    port = gone.port();
  }
  EXPECT_EQ(lookup("http://127.0.0.1:" + std::to_string(port)).second,
            std::optional<std::string>("ConnectionError"));
  EXPECT_EQ(lookup("ftp://127.0.0.1").second, std::optional<std::string>("InvalidURL"));
  // An address without a scheme is not completed with a default one; it fails in the same way as
  // an unsupported scheme.
  EXPECT_EQ(lookup("example.org").second, std::optional<std::string>("InvalidURL"));
  // A line break in the token would split the header in two, so the request is refused. The
  // loopback address keeps the transport check from answering first, and the error is not
  // ConnectionError although the port is not expected to answer.
  EXPECT_EQ(lookup("http://127.0.0.1:1", "bad\r\ntoken").second, std::optional<std::string>("InvalidHeader"));
}

}  // namespace
}  // namespace varnock

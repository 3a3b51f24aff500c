#pragma once

// A real HTTP or HTTPS server on 127.0.0.1 for tests, with a certificate made at test time.
// It records every request it receives (request line and headers; the body too when a
// registered handler answers it) before answering it.

#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace varnock::test {

struct ReceivedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string version;
  // As parsed by the server: names compare without regard to case, duplicates are kept.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string request_line() const { return method + " " + target + " " + version; }
  bool has_header(const std::string& name) const;
  std::string header(const std::string& name) const;  // first value, or empty
  std::size_t header_count(const std::string& name) const;
};

struct TestCertificate {
  std::filesystem::path cert_file;  // PEM; also the file a client must trust
  std::filesystem::path key_file;   // PEM
};

// A fresh self-signed certificate (its own CA) valid for the given IP addresses and DNS names.
TestCertificate make_self_signed_certificate(const std::filesystem::path& dir,
                                             const std::vector<std::string>& ip_addresses = {"127.0.0.1"},
                                             const std::vector<std::string>& dns_names = {});

class HttpTestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit HttpTestServer(bool tls = false);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // Register handlers first, then start(); the pattern is cpp-httplib's path pattern.
  HttpTestServer& on_post(const std::string& pattern, Handler handler);
  HttpTestServer& on_get(const std::string& pattern, Handler handler);
  void start();

  int port() const { return port_; }
  std::string base_url() const;  // scheme://127.0.0.1:port, no trailing slash
  const std::filesystem::path& ca_file() const { return certificate_.cert_file; }

  std::vector<ReceivedRequest> requests() const;
  std::size_t request_count() const;
  bool stopping() const { return stopping_.load(); }

  // Canned handlers.
  static Handler reply(int status, std::string body, std::string content_type = "application/json");
  // Holds the answer back for `seconds` (or until the server stops), then answers 200 "{}".
  Handler stall(double seconds);
  // Sends a chunked body one byte every `interval_seconds`, until the server stops.
  Handler drip(double interval_seconds);
  // Sends a chunked body of 64 KiB blocks that never ends (until the client goes or the server stops).
  Handler endless();

 private:
  Handler recording(Handler handler);

  TempDir dir_;
  bool tls_;
  TestCertificate certificate_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
};

// A bare TCP server on 127.0.0.1 that reads each request's head, sends the start of a 200 answer
// promising a longer body, then resets the connection (RST, not an orderly close).
class ResettingServer {
 public:
  ResettingServer();
  ~ResettingServer();
  ResettingServer(const ResettingServer&) = delete;
  ResettingServer& operator=(const ResettingServer&) = delete;

  std::string base_url() const;  // http://127.0.0.1:port
  std::size_t connection_count() const { return connections_.load(); }

 private:
  void serve();

  int listen_fd_ = -1;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
};

// The ways a hostile or broken server can answer, each served under its own path prefix for both
// GET and POST, so one set of servers answers every client under test.
enum class Hostile {
  EndlessBody,         // chunked body that never ends
  SlowDrip,            // one byte per second, for ever
  UntrustedTls,        // https with a self-signed certificate the client does not trust
  RedirectLoop,        // every address redirects to itself
  TenThousandResults,  // a valid answer of 10 000 small results, well under the body cap
  OversizedResults,    // 10 000 full results, beyond the body cap
  DeepNesting,         // JSON nested 100 000 deep
  InvalidUtf8,         // JSON whose strings hold bytes that are not UTF-8
  ResetMidBody,        // the connection is reset part-way through the body
};

const char* hostile_name(Hostile h);
const std::vector<Hostile>& all_hostile_behaviours();

// Bodies of the hostile answers (also used by fuzz seeds and tests that need the bytes).
std::string ten_thousand_results_body(bool full_results);
std::string deeply_nested_body(std::size_t depth);

class HostileServers {
 public:
  HostileServers();  // starts every server

  // Base address under which the behaviour answers every path, e.g. http://127.0.0.1:p/endless;
  // a client appends its own path ("/v1/verify", "/update_metadata.json").
  std::string base_url(Hostile h) const;

 private:
  HttpTestServer plain_;
  HttpTestServer tls_{true};
  ResettingServer reset_;
};

}  // namespace varnock::test

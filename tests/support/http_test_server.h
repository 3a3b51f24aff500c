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

}  // namespace varnock::test

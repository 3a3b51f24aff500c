#pragma once

// A small HTTP(S) client over one reused libcurl session. Every failure comes back as a value
// with a fixed CamelCase name; nothing here throws on a failed exchange.

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace varnock {

// Failure names of an exchange that did not complete. A completed exchange has an empty error,
// whatever its status code.
inline constexpr const char* HTTP_CONNECTION_ERROR = "ConnectionError";
inline constexpr const char* HTTP_TIMEOUT = "Timeout";
inline constexpr const char* HTTP_SSL_ERROR = "SSLError";
inline constexpr const char* HTTP_INVALID_URL = "InvalidURL";
inline constexpr const char* HTTP_TOO_MANY_REDIRECTS = "TooManyRedirects";
inline constexpr const char* HTTP_INSECURE_REDIRECT = "InsecureRedirect";
inline constexpr const char* HTTP_RESPONSE_TOO_LARGE = "ResponseTooLarge";
inline constexpr const char* HTTP_INVALID_HEADER = "InvalidHeader";
inline constexpr const char* HTTP_CONTENT_DECODING_ERROR = "ContentDecodingError";
inline constexpr const char* HTTP_REQUEST_ERROR = "RequestError";
// The owner asked the session to stop (the program is closing).
inline constexpr const char* HTTP_CANCELLED = "Cancelled";

inline constexpr std::size_t DEFAULT_MAX_RESPONSE_BYTES = std::size_t{1024} * 1024;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpOptions {
  // Time allowed to establish the connection (including the TLS handshake).
  double connect_timeout_seconds = 5.0;
  // Longest wait without any data moving once connected.
  double read_timeout_seconds = 5.0;
  // Limit on the whole exchange, redirects included; 0 means four times the read time-out.
  // Without it a server that drips one byte per wait could hold the caller for ever.
  double total_timeout_seconds = 0.0;
  int max_redirects = 5;
  std::size_t max_response_bytes = DEFAULT_MAX_RESPONSE_BYTES;
};

struct HttpResponse {
  std::string error;  // empty when the exchange completed
  long status = 0;
  std::string body;
  std::string url;  // the address that gave the final answer, after redirects
  int redirects = 0;

  bool ok() const { return error.empty(); }
};

// One session: its open connections, TLS sessions and DNS cache are kept between requests.
// Not thread-safe; one owner calls it at a time.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POST with a JSON body; Content-Type is application/json unless headers name another.
  HttpResponse post_json(const std::string& url, const std::string& body, const HttpHeaders& headers,
                         const HttpOptions& options = {});

  HttpResponse get(const std::string& url, const std::string& user_agent, const HttpOptions& options = {});

  // Trust the certificates in this PEM file instead of the system store (a throw-away test CA).
  // Verification itself is never switched off.
  void set_ca_file(std::string path);

  // While the flag reads true, an exchange in progress stops within about a second (libcurl asks
  // its progress callback at least that often) and new ones do not start; both answer
  // HTTP_CANCELLED. The flag may be set from any thread.
  void set_cancel_flag(std::shared_ptr<const std::atomic<bool>> flag);

  // Number of new connections the session has opened so far (reuse shows as no increase).
  long connections_opened() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace varnock

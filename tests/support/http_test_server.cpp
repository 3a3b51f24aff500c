/*
 * Runs real servers on loopback inside the test process, both well-behaved ones and ones that
 * misbehave on purpose. HttpTestServer wraps cpp-httplib: a pre-routing hook appends a record for
 * each request, and the wrapper around a registered handler later adds the body to that same
 * record. Worker threads and the test share the records under one mutex, and a stop flag ends the
 * slow handlers so the destructor can join. ResettingServer works on raw sockets because it must
 * control how the connection closes. HostileServers combines these and gives each bad behaviour
 * its own path.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>

namespace varnock::test {
namespace {

// Folds only ASCII letters, such as 'A' (65) to 'a' (97), so the result does not depend on the
// locale. Other bytes must match exactly.
bool _same_name(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void _require(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void _add_extension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is both issuer and subject here. The "hash" key identifier is computed from
  // its public key, so the key must be set before this is called.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  _require(ext != nullptr, "extension");
  // X509_add_ext stores its own copy, which is why the local extension is freed afterwards; -1
  // appends it at the end.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Waits in short steps so a stopping server is not held up by a handler.
void _sleep_unless(const std::atomic<bool>& stop, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!stop.load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// The body is read only after routing, so a handler completes the record that the
// pre-routing step began on the same worker thread.
thread_local std::size_t _current_request = 0;

}  // namespace

bool ReceivedRequest::has_header(const std::string& name) const {
  return header_count(name) > 0;
}

// An absent header and a header with an empty value both give an empty string; has_header tells
// them apart.
std::string ReceivedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (_same_name(k, name)) return v;
  }
  return {};
}

std::size_t ReceivedRequest::header_count(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& h : headers) n += _same_name(h.first, name) ? 1 : 0;
  return n;
}

TestCertificate make_self_signed_certificate(const std::filesystem::path& dir,
                                             const std::vector<std::string>& ip_addresses,
                                             const std::vector<std::string>& dns_names) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  _require(key != nullptr, "key");
  X509* cert = X509_new();
  _require(cert != nullptr, "certificate");
  // X.509 versions count from zero, so 2 means version 3, the one that may carry extensions.
  X509_set_version(cert, 2);
  // The mask keeps 31 bits, so the serial is never negative. A random one keeps certificates with
  // the same issuer name distinguishable.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // "not yet valid". It ends 24 hours from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Varnock test server"), -1, -1, 0);
  // Issuer equal to subject, together with signing by its own key below, is what makes the
  // certificate self-signed.
  X509_set_issuer_name(cert, name);
  std::string san;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  for (const auto& dns : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  _add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  _add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  _add_extension(cert, NID_ext_key_usage, "serverAuth");
  _add_extension(cert, NID_subject_key_identifier, "hash");
  if (!san.empty()) _add_extension(cert, NID_subject_alt_name, san);
  // The signature covers all fields and extensions, so it has to come after them. X509_sign
  // returns the signature's length, hence the test for a positive value.
  _require(X509_sign(cert, key, EVP_sha256()) > 0, "signature");

  TestCertificate out{dir / "server-cert.pem", dir / "server-key.pem"};
  FILE* f = std::fopen(out.cert_file.c_str(), "wb");
  _require(f != nullptr && PEM_write_X509(f, cert) == 1, "write certificate");
  std::fclose(f);
  f = std::fopen(out.key_file.c_str(), "wb");
  _require(f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1,
           "write key");
  std::fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

HttpTestServer::HttpTestServer(bool tls) : tls_(tls) {
  if (tls_) {
    certificate_ = make_self_signed_certificate(dir_.path());
    server_ =
        std::make_unique<httplib::SSLServer>(certificate_.cert_file.c_str(), certificate_.key_file.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  if (!server_->is_valid()) throw std::runtime_error("test server could not be set up");
  server_->set_keep_alive_timeout(2);
  // Runs before a route is chosen, so a request that matches no handler is recorded too. Returning
  // Unhandled lets normal routing go on.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    ReceivedRequest r;
    r.method = req.method;
    r.target = req.target;
    r.version = req.version;
    for (const auto& h : req.headers) {
      // cpp-httplib adds these itself; they were not on the wire.
      if (h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" ||
          h.first == "LOCAL_PORT")
        continue;
      r.headers.emplace_back(h.first, h.second);
    }
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
    // The index is taken while the lock is held, because another worker could append in between.
    // Records are never removed, so it stays valid for recording().
    _current_request = requests_.size() - 1;
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

HttpTestServer::~HttpTestServer() {
  // The flag must be set before the join: stall, drip and endless watch it, and the listening
  // thread cannot finish while one of them still runs. A server that was never started has no
  // thread to join.
  stopping_ = true;
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

// Wraps a handler so that the body is stored before the answer is produced; a client that has its
// answer can already find the body in requests(). The lock is released before the handler runs,
// since a stalling handler would otherwise block every other request and the test's own queries.
HttpTestServer::Handler HttpTestServer::recording(Handler handler) {
  return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mutex_);
      if (_current_request < requests_.size()) requests_[_current_request].body = req.body;
    }
    handler(req, res);
  };
}

HttpTestServer& HttpTestServer::on_post(const std::string& pattern, Handler handler) {
  server_->Post(pattern, recording(std::move(handler)));
  return *this;
}

HttpTestServer& HttpTestServer::on_get(const std::string& pattern, Handler handler) {
  server_->Get(pattern, recording(std::move(handler)));
  return *this;
}

void HttpTestServer::start() {
  // Binding happens on the caller's thread, so port_ is known before start() returns and
  // base_url() can be used at once. Only the accept loop moves to the new thread.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server could not bind");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!server_->is_running() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string HttpTestServer::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

// Returns a copy made under the lock, so the caller can walk it while workers append further
// records.
std::vector<ReceivedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

HttpTestServer::Handler HttpTestServer::reply(int status, std::string body, std::string content_type) {
  // The handler owns its strings, so they last for every request it answers. It uses no server
  // state, which is why this one can be static.
  return [status, body = std::move(body), content_type = std::move(content_type)](const httplib::Request&,
                                                                                  httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type.c_str());
  };
}

HttpTestServer::Handler HttpTestServer::stall(double seconds) {
  return [this, seconds](const httplib::Request&, httplib::Response& res) {
    _sleep_unless(stopping_, seconds);
    res.set_content("{}", "application/json");
  };
}

HttpTestServer::Handler HttpTestServer::drip(double interval_seconds) {
  return [this, interval_seconds](const httplib::Request&, httplib::Response& res) {
    // cpp-httplib calls the provider again after each successful write, and nothing here marks the
    // body as done, so it goes on until a write fails or the server stops. The first byte also
    // comes only after one full interval. Spaces are legal JSON whitespace, so a parser sees an
    // unfinished document and no syntax error.
    res.set_chunked_content_provider("application/json",
                                     [this, interval_seconds](std::size_t, httplib::DataSink& sink) {
                                       _sleep_unless(stopping_, interval_seconds);
                                       if (stopping_) return false;
                                       return sink.write(" ", 1);
                                     });
  };
}

HttpTestServer::Handler HttpTestServer::endless() {
  return [this](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [this](std::size_t, httplib::DataSink& sink) {
      // One shared block of 65536 spaces serves all calls, so an unbounded body needs no growing
      // memory here.
      static const std::string block(64 * 1024, ' ');
      if (stopping_) return false;
      return sink.write(block.data(), block.size());
    });
  };
}

// ---- a server that resets its connections ------------------------------------------------------

ResettingServer::ResettingServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("resetting server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
  // addr.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(listen_fd_);
    // The destructor does not run when a constructor throws, so the socket is closed by hand
    // before this.
    throw std::runtime_error("resetting server: bind");
  }
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses the listening socket as soon as it runs.
  thread_ = std::thread([this] { serve(); });
}

ResettingServer::~ResettingServer() {
  // serve() checks the flag about every 20 ms while idle, but a connection in progress is finished
  // first, which can take about two seconds. The socket is closed only after the join, so the
  // thread never polls a closed descriptor.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
}

std::string ResettingServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void ResettingServer::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    // Read the request head (a small body, if any, may stay unread: the reset discards it).
    std::string head;
    // Clients are served one at a time, so a silent one may hold up the loop for two seconds at
    // most.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    // Searches all bytes received so far, since the blank line that ends the head may be split
    // between two reads.
    while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      pollfd c{fd, POLLIN, 0};
      if (::poll(&c, 1, 20) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    // The length promises 100000 bytes but only the opening of the JSON follows, so the client is
    // still waiting for data when the reset comes. MSG_NOSIGNAL keeps a client that has already
    // left from killing the test process with SIGPIPE.
    const std::string answer =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n"
        "{\"latest_version\": \"0.2.0\", \"results\": [{\"source_name\": \"Tracker\", ";
    (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // let the client see the start first
    // Linger on with a zero time-out: close() then sends RST instead of FIN.
    linger reset{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(fd);
  }
}

// ---- hostile behaviours -------------------------------------------------------------------------

const char* hostile_name(Hostile h) {
  // These names are also the URL path segments in HostileServers, so they must stay unique and
  // free of regex characters.
  switch (h) {
    case Hostile::EndlessBody:
      return "endless";
    case Hostile::SlowDrip:
      return "drip";
    case Hostile::UntrustedTls:
      return "untrusted_tls";
    case Hostile::RedirectLoop:
      return "redirect_loop";
    case Hostile::TenThousandResults:
      return "ten_thousand";
    case Hostile::OversizedResults:
      return "oversized";
    case Hostile::DeepNesting:
      return "deep";
    case Hostile::InvalidUtf8:
      return "invalid_utf8";
    case Hostile::ResetMidBody:
      return "reset";
  }
  return "unknown";
}

const std::vector<Hostile>& all_hostile_behaviours() {
  // Kept by hand: a new enumerator must be added here as well as to hostile_name, or loops over
  // this list miss it.
  static const std::vector<Hostile> all = {
      Hostile::EndlessBody,  Hostile::SlowDrip,           Hostile::UntrustedTls,
      Hostile::RedirectLoop, Hostile::TenThousandResults, Hostile::OversizedResults,
      Hostile::DeepNesting,  Hostile::InvalidUtf8,        Hostile::ResetMidBody,
  };
  return all;
}

// Both forms hold 10000 entries and differ in size: a small entry takes about 44 bytes, some 440
// kB in all, and a full one about 355 bytes, some 3.5 MB.
std::string ten_thousand_results_body(bool full_results) {
  std::string body = "{\"latest_version\": \"0.2.0\", \"results\": [";
  for (int i = 0; i < 10000; ++i) {
    if (i > 0) body += ", ";
    const std::string n = std::to_string(i);
    if (full_results) {
      body += "{\"source_name\": \"Tracker " + n + "\", \"source_type\": \"tracker\", \"source_url\": " +
              "\"https://tracker.example.org/profile/player-" + n + "\", \"matched_username\": \"Player" + n +
              "\", \"platform\": \"pc\", \"evidence_text\": \"Ranked stats for season 12, level " + n +
              "\", \"confidence\": 87, \"last_checked_at\": \"2024-05-01T12:00:00+00:00\", " +
              "\"api_response_summary\": \"live\", \"error_status\": null}";
    } else {
      body += "{\"source_name\": \"S" + n + "\", \"confidence\": 50}";
    }
  }
  body += "]}";
  return body;
}

std::string deeply_nested_body(std::size_t depth) {
  // The brackets balance, so the text is valid JSON and only its depth is unusual: depth 2 gives
  // {"results": [[]]}.
  return "{\"results\": " + std::string(depth, '[') + std::string(depth, ']') + "}";
}

HostileServers::HostileServers() {
  auto route = [](HttpTestServer& server, Hostile h, HttpTestServer::Handler handler) {
    // For SlowDrip this is "/drip(/.*)?", which matches "/drip" and "/drip/v1/verify" but not
    // "/dripper".
    const std::string pattern = std::string("/") + hostile_name(h) + "(/.*)?";
    // GET gets a copy, and only the POST registration after it may move the handler away.
    server.on_get(pattern, handler);
    server.on_post(pattern, std::move(handler));
  };
  route(plain_, Hostile::EndlessBody, plain_.endless());
  route(plain_, Hostile::SlowDrip, plain_.drip(1.0));
  route(plain_, Hostile::RedirectLoop, [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.path, 307);  // 307 keeps the method, so a POST loops as a POST
  });
  route(plain_, Hostile::TenThousandResults, HttpTestServer::reply(200, ten_thousand_results_body(false)));
  route(plain_, Hostile::OversizedResults, HttpTestServer::reply(200, ten_thousand_results_body(true)));
  route(plain_, Hostile::DeepNesting, HttpTestServer::reply(200, deeply_nested_body(100000)));
  // Three kinds of bad UTF-8: 0xFF, which never occurs; 0xC3 followed by 0x28, which is no
  // continuation byte; and ED A0 80, an encoded surrogate. The literal is split after \x28 because
  // the 'c' of "cker" would otherwise be read as another hex digit.
  route(plain_, Hostile::InvalidUtf8,
        HttpTestServer::reply(200,
                              "{\"latest_version\": \"0.2.\xff\", \"results\": [{\"source_name\": "
                              "\"Tr\xc3\x28" "cker\", \"matched_username\": \"\xed\xa0\x80\"}]}"));
  route(tls_, Hostile::UntrustedTls, HttpTestServer::reply(200, ten_thousand_results_body(false)));
  // Routes are all registered by now; the workers read the route tables without a lock, so none
  // may be added later.
  plain_.start();
  tls_.start();
}

std::string HostileServers::base_url(Hostile h) const {
  // The resetting server never looks at the path; the name is appended only to keep the addresses
  // uniform.
  if (h == Hostile::ResetMidBody) return reset_.base_url() + "/" + hostile_name(h);
  const HttpTestServer& server = h == Hostile::UntrustedTls ? tls_ : plain_;
  return server.base_url() + "/" + hostile_name(h);
}

}  // namespace varnock::test

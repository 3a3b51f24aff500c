#include "support/http_test_server.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <stdexcept>

namespace varnock::test {
namespace {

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
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  _require(ext != nullptr, "extension");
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
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::random_device{}() & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Varnock test server"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  std::string san;
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  for (const auto& dns : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + dns;
  _add_extension(cert, NID_basic_constraints, "critical,CA:TRUE");
  _add_extension(cert, NID_key_usage, "critical,digitalSignature,keyCertSign");
  _add_extension(cert, NID_ext_key_usage, "serverAuth");
  _add_extension(cert, NID_subject_key_identifier, "hash");
  if (!san.empty()) _add_extension(cert, NID_subject_alt_name, san);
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
    _current_request = requests_.size() - 1;
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

HttpTestServer::~HttpTestServer() {
  stopping_ = true;
  if (server_) server_->stop();
  if (thread_.joinable()) thread_.join();
}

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

std::vector<ReceivedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

HttpTestServer::Handler HttpTestServer::reply(int status, std::string body, std::string content_type) {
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
    res.set_chunked_content_provider("application/json",
                                     [this, interval_seconds](std::size_t, httplib::DataSink& sink) {
                                       _sleep_unless(stopping_, interval_seconds);
                                       if (stopping_) return false;
                                       return sink.write(" ", 1);
                                     });
  };
}

}  // namespace varnock::test

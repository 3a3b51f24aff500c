/*
 * Sends blocking HTTP requests through one libcurl handle kept for the life of the client, so
 * connections are reused. post_json() and get() prepare headers and pass to exchange(), which runs
 * one transfer per address and follows redirects itself under a single overall deadline. During a
 * transfer libcurl calls back with the body, headers and progress; these callbacks share a
 * Transfer, enforce the size limit, idle limit and cancel flag, and note why they stopped.
 * Failures come back in the response's error field.
 */
#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string_view>

namespace varnock {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl's global set-up has to come before the first handle. With call_once, clients created at
// the same time on several threads wait until it is done.
void _global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of a single transfer, living on the stack of exchange() while libcurl runs. The three
// flags record stops decided by the callbacks, which libcurl itself reports only as general
// errors.
struct Transfer {
  std::string* body = nullptr;
  std::size_t max_bytes = 0;
  bool too_large = false;

  CURL* handle = nullptr;
  Clock::duration idle_limit{};
  Clock::time_point last_activity{};
  curl_off_t last_down = 0;
  curl_off_t last_up = 0;
  bool connected = false;
  bool idle_timeout = false;
  // Borrowed from the shared pointer in Impl; null when no flag was set.
  const std::atomic<bool>* cancel = nullptr;
  bool cancelled = false;
};

size_t _on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  t->last_activity = Clock::now();
  // Compares with the room left, so no sum can overflow. With a limit of 100 and 90 bytes held, 10
  // more fit and 11 are refused. This also covers replies that do not announce their length, which
  // CURLOPT_MAXFILESIZE_LARGE cannot judge beforehand.
  if (n > t->max_bytes - std::min(t->max_bytes, t->body->size())) {
    t->too_large = true;
    return 0;  // makes libcurl stop with a write error
  }
  t->body->append(data, n);
  return n;
}

size_t _on_header(char*, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->last_activity = Clock::now();
  return size * count;
}

// libcurl's own low-speed limit works in whole seconds; this gives the per-wait time-out its
// exact length and starts counting only once the connection (and TLS) is up.
int _on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  // A non-zero return makes libcurl abort. It calls this function about once a second even when
  // nothing moves, so cancelling a silent transfer can take about that long.
  if (t->cancel != nullptr && t->cancel->load()) {
    t->cancelled = true;
    return 1;
  }
  const auto now = Clock::now();
  // The counters are running totals, so a difference means bytes have moved. Uploaded bytes count
  // too, which keeps a long upload from looking idle.
  if (down != t->last_down || up != t->last_up) {
    t->last_down = down;
    t->last_up = up;
    t->last_activity = now;
  }
  // The pre-transfer time stays 0 until the connection is ready for the request. Before that the
  // connect time-out is in charge, and the idle clock starts afresh when it ends.
  if (!t->connected) {
    curl_off_t pretransfer = 0;
    if (curl_easy_getinfo(t->handle, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
        pretransfer > 0) {
      t->connected = true;
      t->last_activity = now;
    }
    return 0;
  }
  if (now - t->last_activity > t->idle_limit) {
    t->idle_timeout = true;
    return 1;
  }
  return 0;
}

// The flags are asked before the code, because a stop from a callback reaches here as a write
// error or an abort and would end up as HTTP_REQUEST_ERROR. Cancelling wins if several are set.
std::string _error_name(CURLcode code, const Transfer& t) {
  if (t.cancelled) return HTTP_CANCELLED;
  if (t.too_large) return HTTP_RESPONSE_TOO_LARGE;
  if (t.idle_timeout) return HTTP_TIMEOUT;
  switch (code) {
    // Covers both the connect time-out and the overall one.
    case CURLE_OPERATION_TIMEDOUT:
      return HTTP_TIMEOUT;
    // The server announced a length over the limit, so libcurl gave up before the body callback
    // had to.
    case CURLE_FILESIZE_EXCEEDED:
      return HTTP_RESPONSE_TOO_LARGE;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HTTP_INVALID_URL;
    case CURLE_TOO_MANY_REDIRECTS:
      return HTTP_TOO_MANY_REDIRECTS;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
      return HTTP_CONNECTION_ERROR;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return HTTP_SSL_ERROR;
    case CURLE_BAD_CONTENT_ENCODING:
      return HTTP_CONTENT_DECODING_ERROR;
    default:
      return HTTP_REQUEST_ERROR;
  }
}

struct UrlParts {
  std::string scheme;
  std::string host;
  std::string port;
};

// Only absolute http and https addresses with a host are sent anywhere.
bool _split_url(const std::string& url, UrlParts& out) {
  CURLU* u = curl_url();
  if (u == nullptr) return false;
  // Without flags libcurl guesses no scheme, so "example.com/x" is refused.
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  // libcurl allocates the text of each part, so it is copied and freed here. When a part is
  // missing, into keeps its value.
  auto part = [&](CURLUPart which, std::string& into, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(u, which, &text, flags) != CURLUE_OK) return false;
    into = text;
    curl_free(text);
    return true;
  };
  ok = ok && part(CURLUPART_SCHEME, out.scheme, 0) && part(CURLUPART_HOST, out.host, 0) &&
       part(CURLUPART_PORT, out.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  return ok && (out.scheme == "http" || out.scheme == "https") && !out.host.empty();
}

// Header names ignore case. Only A to Z are folded, so the result does not vary with the locale.
bool _same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool _has_header(const HttpHeaders& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return _same_name(h.first, name); });
}

void _drop_header(HttpHeaders& headers, std::string_view name) {
  // Removes each entry with that name, in whatever case it is written.
  std::erase_if(headers, [&](const auto& h) { return _same_name(h.first, name); });
}

// A name must not be empty or hold blanks, control characters or a colon, since the colon ends the
// name on the wire. A null character in a value would cut short the C string handed to libcurl.
bool _header_is_safe(const std::pair<std::string, std::string>& h) {
  if (h.first.empty()) return false;
  for (char c : h.first) {
    if (c <= ' ' || c == ':' || c == 127) return false;
  }
  // A line break in a value would let a stored setting inject headers or a second request.
  return h.second.find_first_of("\r\n", 0) == std::string::npos && h.second.find('\0') == std::string::npos;
}

}  // namespace

// Holds what lasts between requests. The handle owns the connection cache, and libcurl does not
// allow one handle to be used by two threads at once, so calls on one client must not overlap.
struct HttpClient::Impl {
  CURL* handle = nullptr;
  std::string ca_file;
  long connections = 0;
  std::shared_ptr<const std::atomic<bool>> cancel;

  // Takes its arguments by value because a redirect may rewrite the method, address, body and
  // headers.
  HttpResponse exchange(std::string method, std::string url, std::string body, HttpHeaders headers,
                        const HttpOptions& options);
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  _global_init_once();
  // May be null on failure; exchange() then answers each request with HTTP_REQUEST_ERROR.
  impl_->handle = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (impl_->handle != nullptr) curl_easy_cleanup(impl_->handle);
}

// An empty path keeps libcurl's own default certificates. Applies from the next transfer on.
void HttpClient::set_ca_file(std::string path) {
  impl_->ca_file = std::move(path);
}

// The flag is shared, so another thread can set it while a request runs. Null turns cancelling
// off.
void HttpClient::set_cancel_flag(std::shared_ptr<const std::atomic<bool>> flag) {
  impl_->cancel = std::move(flag);
}

// Stays the same when a request reuses a connection: two requests over one kept connection count
// as 1.
long HttpClient::connections_opened() const {
  return impl_->connections;
}

HttpResponse HttpClient::post_json(const std::string& url, const std::string& body,
                                   const HttpHeaders& headers, const HttpOptions& options) {
  HttpHeaders all = headers;
  // A content type given by the caller wins, however its name is capitalised.
  if (!_has_header(all, "Content-Type")) all.emplace_back("Content-Type", "application/json");
  return impl_->exchange("POST", url, body, std::move(all), options);
}

HttpResponse HttpClient::get(const std::string& url, const std::string& user_agent,
                             const HttpOptions& options) {
  HttpHeaders headers;
  if (!user_agent.empty()) headers.emplace_back("User-Agent", user_agent);
  return impl_->exchange("GET", url, "", std::move(headers), options);
}

HttpResponse HttpClient::Impl::exchange(std::string method, std::string url, std::string body,
                                        HttpHeaders headers, const HttpOptions& options) {
  HttpResponse response;
  if (handle == nullptr) {
    response.error = HTTP_REQUEST_ERROR;
    return response;
  }
  // Headers are checked before anything is sent, so one bad header fails the whole request.
  for (const auto& h : headers) {
    if (!_header_is_safe(h)) {
      response.error = HTTP_INVALID_HEADER;
      return response;
    }
  }
  auto seconds = [](double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::max(0.0, s)));
  };
  const double read_s = options.read_timeout_seconds > 0 ? options.read_timeout_seconds : 5.0;
  const double connect_s = options.connect_timeout_seconds > 0 ? options.connect_timeout_seconds : 5.0;
  // Zero or negative settings mean the defaults: 5 seconds to connect, 5 of silence and four times
  // the silence limit overall, so 20. A read limit of 10 alone gives 40.
  const double total_s = options.total_timeout_seconds > 0 ? options.total_timeout_seconds : 4 * read_s;
  // Fixed once for the whole chain: if 20 seconds are allowed and the first address takes 12, the
  // next one gets 8.
  const auto deadline = Clock::now() + seconds(total_s);

  // One pass per address. The loop ends only by a return, and a followed redirect starts the next
  // pass.
  for (;;) {
    UrlParts parts;
    if (!_split_url(url, parts)) {
      response.error = HTTP_INVALID_URL;
      return response;
    }
    if (cancel && cancel->load()) {
      response = HttpResponse{HTTP_CANCELLED, 0, "", url, response.redirects};
      return response;
    }
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Has to stop here, because libcurl reads a time-out of 0 as no limit at all.
    if (remaining.count() <= 0) {
      response.error = HTTP_TIMEOUT;
      return response;
    }

    // The options of the previous pass point to a Transfer that no longer exists. The reset clears
    // them, so each option must be set again below.
    curl_easy_reset(handle);  // keeps the connection cache, so connections are reused
    response.body.clear();
    Transfer t;
    t.body = &response.body;
    t.max_bytes = options.max_response_bytes;
    t.handle = handle;
    t.idle_limit = seconds(read_s);
    t.last_activity = Clock::now();
    t.cancel = cancel.get();

    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) {
      // "Name;" is libcurl's spelling of a header with an empty value.
      std::string line = name;
      // A name with a colon and nothing after it would tell libcurl to leave the header out.
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      list = curl_slist_append(list, line.c_str());
    }
    list = curl_slist_append(list, "Expect:");  // no 100-continue round trip

    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, with our own rules
    // Keeps libcurl from using signals for time-outs, which would disturb a program with several
    // threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 requires the certificate to carry the name of the host.
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!ca_file.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, ca_file.c_str());
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_s * 1000));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_response_bytes));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, _on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, _on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, _on_progress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, list);
    if (method == "POST") {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      // The explicit size lets a body with null characters go out whole. libcurl does not copy the
      // data, so body must stay unchanged until the transfer ends.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body.data());
    } else {
      curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    const CURLcode code = curl_easy_perform(handle);
    // libcurl only borrows the list, so it may be freed only after the transfer.
    curl_slist_free_all(list);
    long opened = 0;
    if (curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK) connections += opened;
    // Part of a body may have arrived before the failure; it is thrown away, so an error never
    // comes with half a reply.
    if (code != CURLE_OK) {
      response.error = _error_name(code, t);
      response.status = 0;
      response.body.clear();
      return response;
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &response.status);
    response.url = url;

    char* location = nullptr;
    const bool redirect = response.status == 301 || response.status == 302 || response.status == 303 ||
                          response.status == 307 || response.status == 308;
    // A redirect status without a target is returned as an ordinary response. libcurl gives the
    // target as an absolute address, even when the server sent a relative one.
    if (!redirect || curl_easy_getinfo(handle, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
        location == nullptr) {
      return response;
    }
    // With a limit of 3 the fourth redirect fails; with 0 the first one does.
    if (response.redirects >= options.max_redirects) {
      response = HttpResponse{HTTP_TOO_MANY_REDIRECTS, 0, "", url, response.redirects};
      return response;
    }
    // The text belongs to the handle, so it is copied before the next pass uses the handle again.
    std::string next = location;
    UrlParts next_parts;
    // A target with another scheme, such as ftp, ends the request here.
    if (!_split_url(next, next_parts)) {
      response = HttpResponse{HTTP_INVALID_URL, 0, "", url, response.redirects};
      return response;
    }
    if (_has_header(headers, "Authorization")) {
      // A token must never travel in clear text because a server said so.
      if (parts.scheme == "https" && next_parts.scheme == "http") {
        response = HttpResponse{HTTP_INSECURE_REDIRECT, 0, "", url, response.redirects};
        return response;
      }
      // Nor go to another host than the one it was meant for.
      if (next_parts.host != parts.host || next_parts.port != parts.port) {
        _drop_header(headers, "Authorization");
      }
    }
    // These cases go on as a GET without a body, so its content type goes too. 307 and 308 repeat
    // the same method and body at the new address.
    if (response.status == 303 || (method == "POST" && (response.status == 301 || response.status == 302))) {
      method = "GET";
      body.clear();
      _drop_header(headers, "Content-Type");
    }
    url = std::move(next);
    ++response.redirects;
  }
}

}  // namespace varnock

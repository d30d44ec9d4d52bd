// The loop side of a transfer that talks to libcurl: the easy handle's
// settings and the callbacks through which the head and body arrive.
#include <algorithm>

#include "loop.hpp"
#include "tarnel/support/secret.hpp"
#include "transfer.hpp"

namespace osk::transport::detail {

namespace {

long curl_http_version(HttpVersion version) {
  switch (version) {
    case HttpVersion::Auto: break;
    case HttpVersion::Http1_1: return CURL_HTTP_VERSION_1_1;
    case HttpVersion::Http2PriorKnowledge: return CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
    case HttpVersion::Http3Preferred: return has_http3() ? CURL_HTTP_VERSION_3 : CURL_HTTP_VERSION_2TLS;
    case HttpVersion::Http3Only: return CURL_HTTP_VERSION_3ONLY;
  }
  return CURL_HTTP_VERSION_2TLS;
}

}  // namespace

void Transfer::start_on_loop() {
  {
    std::lock_guard lk(mu_);
    if (error_) return;  // cancelled while waiting for resolution or the loop
  }
  if (loop_->stopping()) {
    fail(FailureKind::Cancelled, "transport stopped");
    return;
  }
  try {
    setup_easy();
  } catch (const TransportFailure& f) {
    fail(f.kind(), f.what());
    return;
  }
  last_activity_ = Clock::now();
  timer_ = std::make_unique<asio::steady_timer>(loop_->io());
  if (!loop_->add(shared_from_this())) {
    fail(FailureKind::Transport, "could not start the transfer");
    return;
  }
  in_multi_ = true;
  arm_timer();
}

void Transfer::setup_easy() {
  easy_ = curl_easy_init();
  if (!easy_) throw failure(FailureKind::Transport, Safety::NotSent, "could not create a transfer");
  auto set = [this](CURLoption o, auto v) {
    if (curl_easy_setopt(easy_, o, v) != CURLE_OK)
      throw failure(FailureKind::Unsupported, Safety::NotSent, "transport option refused by libcurl");
  };
  set(CURLOPT_URL, req_.url.c_str());
  set(CURLOPT_PRIVATE, static_cast<void*>(this));
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!opts_.ca_file.empty()) set(CURLOPT_CAINFO, opts_.ca_file.c_str());
  const long version = curl_http_version(opts_.http_version);
  set(CURLOPT_HTTP_VERSION, version);
  const bool prior_knowledge = version == CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  // libcurl before 8.0 cannot start a second stream on a cleartext
  // prior-knowledge connection ("Error in the HTTP2 framing layer"): every
  // such request gets a connection of its own there.
  if (prior_knowledge && !url_.tls && curl_version_info(CURLVERSION_NOW)->version_num < 0x080000) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  } else if (version != CURL_HTTP_VERSION_1_1 && (url_.tls || prior_knowledge)) {
    // Waiting for a connection still being set up pays only where streams
    // can share it. Cleartext without prior knowledge is HTTP/1.1, where a
    // request that waited would sit behind a stream holding the connection.
    set(CURLOPT_PIPEWAIT, 1L);
  }
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf_);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.inactivity_timeout.count()));
  set(CURLOPT_DNS_CACHE_TIMEOUT, static_cast<long>(std::max<std::int64_t>(0, opts_.transport.dns_ttl_seconds.count())));
  set(CURLOPT_OPENSOCKETFUNCTION, &Loop::on_open);
  set(CURLOPT_CLOSESOCKETFUNCTION, &Loop::on_close);
  set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(loop_.get()));
  set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(this));
  set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(this));
  set(CURLOPT_NOPROGRESS, 0L);
  set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_progress);
  set(CURLOPT_XFERINFODATA, static_cast<void*>(this));
  set(CURLOPT_PREREQFUNCTION, &Transfer::on_prereq);
  set(CURLOPT_PREREQDATA, static_cast<void*>(this));

  // A pinned address is where we connect; a proxy would resolve the name
  // again. Loopback traffic never leaves the machine either.
  if (!pin_.empty()) {
    resolve_list_ = curl_slist_append(nullptr, pin_.c_str());
    set(CURLOPT_RESOLVE, resolve_list_);
  }
  if (!pin_.empty() || is_loopback(url_.host)) set(CURLOPT_PROXY, "");

  if (req_.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (req_.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (req_.method != "POST") set(CURLOPT_CUSTOMREQUEST, req_.method.c_str());
    set(CURLOPT_POSTFIELDS, req_.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
  }

  auto append = [this](std::string_view name, std::string_view value) {
    std::string line(name);
    line += value.empty() ? ";" : ": ";  // "Name;" sends an empty value
    line.append(value);
    auto* next = curl_slist_append(header_list_, line.c_str());
    tarnel::support::wipe(line);
    if (!next) throw failure(FailureKind::Transport, Safety::NotSent, "out of memory for request headers");
    header_list_ = next;
  };
  for (const auto& h : req_.headers) append(h.name, h.value);
  for (const auto& h : req_.credentials) append(h.name, h.value.reveal());
  // "Expect:" removes curl's own header: no 100-continue round trip.
  if (auto* next = curl_slist_append(header_list_, "Expect:")) header_list_ = next;
  set(CURLOPT_HTTPHEADER, header_list_);
}

int Transfer::on_prereq(void* self, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(self);
  std::lock_guard lk(t->mu_);
  // Checked under the lock that abort() takes: a request cancelled before
  // this point has provably not left, so NotSent is exact.
  if (t->error_) return CURL_PREREQFUNC_ABORT;
  t->sent_ = true;
  return CURL_PREREQFUNC_OK;
}

int Transfer::on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(self);
  if (ulnow != t->last_ul_) {
    t->last_ul_ = ulnow;
    t->last_activity_ = Clock::now();
  }
  return 0;
}

size_t Transfer::on_header(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  t->last_activity_ = Clock::now();
  if (t->head_done_) return len;  // trailers
  t->head_bytes_ += len;
  if (t->head_bytes_ > t->opts_.transport.max_head_bytes) {
    std::lock_guard lk(t->mu_);
    t->fail_locked(FailureKind::ResourceLimit,
                   "response head exceeds " + std::to_string(t->opts_.transport.max_head_bytes) + " bytes");
    return 0;
  }
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  ResponseHead& h = t->building_;
  if (line.substr(0, 5) == "HTTP/") {
    auto sp = line.find(' ');
    h = ResponseHead{};
    h.version = std::string(line.substr(5, sp == std::string_view::npos ? line.size() - 5 : sp - 5));
    if (sp != std::string_view::npos) {
      long status = 0;
      for (char c : line.substr(sp + 1, 3)) status = (c >= '0' && c <= '9') ? status * 10 + (c - '0') : -1000;
      h.status = status < 0 ? 0 : status;
    }
  } else if (line.empty()) {
    if (h.status >= 100 && h.status < 200) {
      h = ResponseHead{};  // interim response: the real head follows
      return len;
    }
    t->head_done_ = true;
    {
      std::lock_guard lk(t->mu_);
      if (t->error_) return 0;
      t->head_ = h;
      t->head_ready_ = true;
    }
    t->wake();
  } else if ((line.front() == ' ' || line.front() == '\t') && !h.headers.empty()) {
    auto v = line.substr(line.find_first_not_of(" \t"));
    h.headers.back().value.append(" ").append(v);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    auto v = line.substr(colon + 1);
    auto b = v.find_first_not_of(" \t");
    v = b == std::string_view::npos ? std::string_view() : v.substr(b);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    h.headers.push_back(Header{lower(line.substr(0, colon)), std::string(v)});
  }
  return len;
}

size_t Transfer::on_body(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  t->last_activity_ = Clock::now();
  {
    std::lock_guard lk(t->mu_);
    if (t->error_) return 0;
    if (!t->head_ready_) {
      // A body without a terminated head cannot happen with HTTP/1.1 or 2;
      // refuse it rather than deliver bytes nobody can interpret.
      t->fail_locked(FailureKind::Transport, "response body arrived before its head");
    } else {
      bool ok = t->head_.status >= 200 && t->head_.status < 300;
      std::uint64_t cap = ok ? t->req_.max_body_bytes : t->req_.max_error_body_bytes;
      if (t->body_bytes_ + len > cap) {
        t->fail_locked(FailureKind::ResourceLimit, "response body exceeds " + std::to_string(cap) + " bytes");
      } else if (t->queue_.size() >= t->opts_.queued_body_chunks ||
                 t->queued_bytes_ + len > t->opts_.queued_body_bytes) {
        if (!t->queue_.empty()) {
          // The reader is behind: stop receiving until it catches up. curl
          // keeps this chunk and hands it over again when resumed.
          t->paused_ = true;
          return CURL_WRITEFUNC_PAUSE;
        }
        // One chunk larger than the byte bound still has to pass.
      }
      if (!t->error_) {
        t->queue_.emplace_back(p, len);
        t->queued_bytes_ += len;
        t->body_bytes_ += len;
      }
    }
  }
  t->wake();
  std::lock_guard lk(t->mu_);
  return t->error_ ? 0 : len;
}

void Transfer::resume_on_loop() {
  if (!in_multi_) return;
  last_activity_ = Clock::now();
  curl_easy_pause(easy_, CURLPAUSE_CONT);
  // Data libcurl buffered while paused may need a read event to flow again
  // (HTTP/2 streams whose bytes all arrived already); a spurious one is harmless.
  curl_socket_t fd = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy_, CURLINFO_ACTIVESOCKET, &fd) == CURLE_OK && fd != CURL_SOCKET_BAD) {
    loop_->nudge(fd);
  } else {
    loop_->kick();
  }
}

}  // namespace osk::transport::detail

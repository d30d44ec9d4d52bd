#include "postgres_connect.hpp"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "tarnel/support/interruptible_wait.hpp"

namespace tarnel::postgres {

namespace {

// The options of a connection string that were given, in order.
using Options = std::vector<std::pair<std::string, std::string>>;

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  for (std::size_t comma; (comma = text.find(',', from)) != std::string::npos; from = comma + 1)
    out.push_back(text.substr(from, comma - from));
  out.push_back(text.substr(from));
  return out;
}

std::string* option(Options& options, std::string_view key) {
  for (auto& [k, v] : options)
    if (k == key) return &v;
  return nullptr;
}

std::vector<std::string> list_option(Options& options, std::string_view key) {
  const std::string* value = option(options, key);
  return value ? split_list(*value) : std::vector<std::string>{};
}

// The options once per host the string names, each with that host's host,
// hostaddr and port, paired as libpq pairs them (one port may serve every
// host). One set, as given, when the string names one host or its lists do
// not pair up (libpq then reports that).
std::vector<Options> per_host(Options given) {
  const auto hosts = list_option(given, "host"), addrs = list_option(given, "hostaddr");
  const auto ports = list_option(given, "port");
  const std::size_t n = std::max(hosts.size(), addrs.size());
  auto pairs = [n](const std::vector<std::string>& list) { return list.empty() || list.size() == n; };
  if (n < 2 || !pairs(hosts) || !pairs(addrs) || !(pairs(ports) || ports.size() == 1)) return {std::move(given)};
  std::vector<Options> out(n, given);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::string* v = option(out[i], "host")) *v = hosts[i];
    if (std::string* v = option(out[i], "hostaddr")) *v = addrs[i];
    if (std::string* v = option(out[i], "port")) *v = ports.size() == 1 ? ports[0] : ports[i];
  }
  return out;
}

// The target_session_attrs of each pass over the hosts: libpq's
// prefer-standby looks for a standby among all hosts first, then takes any.
std::vector<std::string> session_passes(Options& given) {
  const std::string* attrs = option(given, "target_session_attrs");
  if (attrs && *attrs == "prefer-standby") return {"standby", "any"};
  return {attrs ? *attrs : std::string()};
}

PGconn* start(const Options& options) {
  std::vector<const char*> keys, values;
  for (const auto& [k, v] : options) {
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  keys.push_back(nullptr);
  values.push_back(nullptr);
  return PQconnectStartParams(keys.data(), values.data(), 0);
}

// When a connection PQconnectStart began must be made: its connect_timeout
// (at least 2 s, as libpq counts it), or never.
std::chrono::steady_clock::time_point connect_deadline(PGconn* pg) {
  auto deadline = std::chrono::steady_clock::time_point::max();
  PQconninfoOption* options = PQconninfo(pg);
  for (PQconninfoOption* o = options; o && o->keyword; ++o)
    if (std::string_view(o->keyword) == "connect_timeout" && o->val && std::atoi(o->val) > 0)
      deadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(2, std::atoi(o->val)));
  PQconninfoFree(options);
  return deadline;
}

// Drives a connection PQconnectStart began until it is made or has failed,
// in slices: the host's interrupt ends the wait and is thrown. False when
// its connect_timeout passed first.
bool finish_connecting(PGconn* pg) {
  if (PQstatus(pg) == CONNECTION_BAD) return true;
  const auto deadline = connect_deadline(pg);
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  bool interrupted = false, timed_out = false;
  auto step = [&](std::chrono::milliseconds slice) {
    if (interrupted || state == PGRES_POLLING_OK || state == PGRES_POLLING_FAILED) return true;
    if (std::chrono::steady_clock::now() >= deadline) return timed_out = true;
    pollfd watched{PQsocket(pg), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    const int n = ::poll(&watched, 1, static_cast<int>(slice.count()));
    if (n > 0 || (n < 0 && errno != EINTR)) state = PQconnectPoll(pg);
    return state == PGRES_POLLING_OK || state == PGRES_POLLING_FAILED;
  };
  support::wait_interruptibly([&] { while (!step(support::kInterruptPoll)) {} }, step, [&] { interrupted = true; });
  return !timed_out;
}

std::string text(const char* value) { return value ? value : ""; }

void add_failure(std::string& failure, std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (!failure.empty()) failure += '\n';
  failure += text;
}

}  // namespace

PGconn* connect_interruptibly(const std::string& dsn, std::string& failure) {
  failure.clear();
  char* error = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(dsn.c_str(), &error);
  if (!parsed) {
    PQfreemem(error);
    failure = "malformed connection string";
    return nullptr;
  }
  Options given;
  for (PQconninfoOption* o = parsed; o->keyword; ++o)
    if (o->val) given.emplace_back(o->keyword, o->val);
  PQconninfoFree(parsed);
  const std::vector<std::string> passes = session_passes(given);
  std::vector<Options> hosts = per_host(std::move(given));
  for (const std::string& pass : passes)
    for (Options& host : hosts) {
      if (std::string* attrs = option(host, "target_session_attrs")) *attrs = pass;
      std::unique_ptr<PGconn, void (*)(PGconn*)> pg(start(host), PQfinish);
      if (!pg) {
        failure = "out of memory";
        return nullptr;
      }
      if (!finish_connecting(pg.get())) {
        add_failure(failure, "connection to server at \"" + text(PQhost(pg.get())) + "\", port " +
                                 text(PQport(pg.get())) + " failed: timeout expired");
      } else if (PQstatus(pg.get()) == CONNECTION_OK) {
        return pg.release();
      } else {
        add_failure(failure, PQerrorMessage(pg.get()));
      }
    }
  return nullptr;
}

}  // namespace tarnel::postgres

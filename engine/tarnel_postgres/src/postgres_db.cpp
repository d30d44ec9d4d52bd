#include "postgres_db.hpp"

#include "tarnel/checkpoint/checkpoint_codec.hpp"

namespace tarnel::postgres {

namespace {

void ignore_notice(void*, const char*) {}

// Pulls the password out of the connection string, raw and decoded, so that
// no error text can carry it.
std::vector<std::string> dsn_secrets(const std::string& dsn, const std::string& who) {
  std::vector<std::string> out{dsn};
  char* err = nullptr;
  if (PQconninfoOption* opts = PQconninfoParse(dsn.c_str(), &err)) {
    for (PQconninfoOption* o = opts; o->keyword; ++o)
      if (std::string_view(o->keyword) == "password" && o->val && *o->val) out.emplace_back(o->val);
    PQconninfoFree(opts);
  } else {
    PQfreemem(err);
    throw std::invalid_argument(who + ": malformed connection string");
  }
  // URI user info: scheme://user:password@host
  if (auto scheme = dsn.find("://"); scheme != std::string::npos) {
    auto at = dsn.find('@', scheme + 3);
    auto slash = dsn.find('/', scheme + 3);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
      auto colon = dsn.find(':', scheme + 3);
      if (colon != std::string::npos && colon < at && at > colon + 1)
        out.push_back(dsn.substr(colon + 1, at - colon - 1));
    }
  }
  return out;
}

}  // namespace

Pool::Pool(std::string dsn, std::size_t size, std::string_view who) : who_(who) {
  if (size == 0) throw std::invalid_argument(fault("pool_size must be at least 1"));
  secrets_ = dsn_secrets(dsn, who_);
  dsn_ = std::move(dsn);
  size_ = size;
  idle_.reserve(size);
  for (std::size_t i = 0; i < size; ++i) idle_.push_back(connect());
}

Pool::~Pool() {
  for (PGconn* c : idle_)
    if (c) PQfinish(c);
}

std::string Pool::scrub(std::string text) const {
  for (const auto& s : secrets_) text = graph::redact(std::move(text), s);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

PGconn* Pool::connect() {
  PGconn* c = PQconnectdb(dsn_.c_str());
  if (!c) throw std::runtime_error(fault("out of memory"));
  if (PQstatus(c) != CONNECTION_OK) {
    std::string msg = scrub(PQerrorMessage(c));
    PQfinish(c);
    throw std::runtime_error(fault("cannot connect: " + msg));
  }
  PQsetNoticeProcessor(c, ignore_notice, nullptr);  // the engine writes no logs
  if (PQsetClientEncoding(c, "UTF8") != 0) {
    PQfinish(c);
    throw std::runtime_error(fault("cannot use UTF8 client encoding"));
  }
  return c;
}

Result Pool::exec(PGconn* c, const char* sql, const std::vector<const std::string*>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const std::string* p : params) {
    if (p->find('\0') != std::string::npos) throw std::invalid_argument(fault("text contains a NUL byte"));
    values.push_back(p->c_str());
  }
  PGresult* raw = PQexecParams(c, sql, static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0);
  Result r(raw);
  ExecStatusType st = raw ? PQresultStatus(raw) : PGRES_FATAL_ERROR;
  if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
    std::string msg = raw ? PQresultErrorMessage(raw) : PQerrorMessage(c);
    throw PgError(fault(scrub(msg)), PQstatus(c) == CONNECTION_BAD);
  }
  return r;
}

Pool::Lease::Lease(Pool& pool) : pool_(pool) {
  std::unique_lock lock(pool.mu_);
  if (!pool.cv_.wait_for(lock, kConnectionWait, [&] { return !pool.idle_.empty(); }))
    throw std::runtime_error(pool.fault("timed out waiting for a pooled connection"));
  conn_ = pool.idle_.back();
  pool.idle_.pop_back();
  lock.unlock();
  if (conn_ && PQstatus(conn_) == CONNECTION_OK) return;
  try {
    drop();
    conn_ = pool.connect();
  } catch (...) {
    give_back();
    throw;
  }
}

void Pool::Lease::drop() {
  if (conn_) {
    PQfinish(conn_);
    conn_ = nullptr;
    ++pool_.reconnects_;
  }
}

void Pool::Lease::give_back() {
  {
    std::lock_guard lock(pool_.mu_);
    pool_.idle_.push_back(conn_);
  }
  pool_.cv_.notify_one();
}

}  // namespace tarnel::postgres

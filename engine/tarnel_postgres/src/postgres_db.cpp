#include "postgres_db.hpp"

#include <poll.h>

#include <cerrno>

#include "tarnel/checkpoint/checkpoint_codec.hpp"
#include "tarnel/support/interruptible_wait.hpp"

namespace tarnel::postgres {

namespace {

void ignore_notice(void*, const char*) {}

// Asks the server to cancel the statement `pg` is running (the protocol's
// cancel request, on a connection of its own): the statement fails with
// SQLSTATE 57014 and the connection stays usable.
void cancel_statement(PGconn* pg) {
  if (PGcancel* cancel = PQgetCancel(pg)) {
    char error[256];
    PQcancel(cancel, error, sizeof error);
    PQfreeCancel(cancel);
  }
}

// Waits at most `slice` for input; true once PQgetResult will not block
// (a failed connection included: PQgetResult reports it).
bool result_ready(PGconn* pg, std::chrono::milliseconds slice) {
  if (!PQisBusy(pg)) return true;
  pollfd watched{PQsocket(pg), POLLIN, 0};
  if (watched.fd < 0) return true;
  const int n = ::poll(&watched, 1, static_cast<int>(slice.count()));
  if (n < 0) return errno != EINTR;
  if (n > 0 && PQconsumeInput(pg) == 0) return true;
  return !PQisBusy(pg);
}

// Waits until PQgetResult will not block. A statement may wait on the
// server for as long as another session holds a lock it needs, so where the
// host may interrupt the calling thread (support::wait_interruptibly) its
// interrupt cancels the statement on the server; the first one is kept in
// `interrupt`, for the caller to throw once it has read every result and
// the connection is idle again.
void await_result(PGconn* pg, std::exception_ptr& interrupt) {
  if (!PQisBusy(pg)) return;
  try {
    support::wait_interruptibly([] {}, [pg](std::chrono::milliseconds slice) { return result_ready(pg, slice); },
                                [pg] { cancel_statement(pg); });
  } catch (...) {
    if (!interrupt) interrupt = std::current_exception();
  }
}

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

std::string text_array(const std::vector<const std::string*>& items) {
  std::string out = "{";
  for (const std::string* item : items) {
    if (out.size() > 1) out += ',';
    out += '"';
    for (char ch : *item) {
      if (ch == '"' || ch == '\\') out += '\\';
      out += ch;
    }
    out += '"';
  }
  return out + "}";
}

Pool::Pool(std::string dsn, std::size_t size, std::string_view who) : who_(who) {
  if (size == 0) throw std::invalid_argument(fault("pool_size must be at least 1"));
  secrets_ = dsn_secrets(dsn, who_);
  dsn_ = std::move(dsn);
  size_ = size;
  idle_.reserve(size);
  for (std::size_t i = 0; i < size; ++i) idle_.push_back(connect());
}

Pool::~Pool() = default;

std::string Pool::scrub(std::string text) const {
  for (const auto& s : secrets_) text = graph::redact(std::move(text), s);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::unique_ptr<Connection> Pool::connect() {
  PGconn* pg = PQconnectdb(dsn_.c_str());
  if (!pg) throw std::runtime_error(fault("out of memory"));
  auto c = std::make_unique<Connection>(pg);
  if (PQstatus(pg) != CONNECTION_OK) throw std::runtime_error(fault("cannot connect: " + scrub(PQerrorMessage(pg))));
  PQsetNoticeProcessor(pg, ignore_notice, nullptr);  // the engine writes no logs
  if (PQsetClientEncoding(pg, "UTF8") != 0) throw std::runtime_error(fault("cannot use UTF8 client encoding"));
  return c;
}

std::vector<const char*> Pool::values(const std::vector<const std::string*>& params) const {
  std::vector<const char*> out;
  out.reserve(params.size());
  for (const std::string* p : params) {
    if (p->find('\0') != std::string::npos) throw std::invalid_argument(fault("text contains a NUL byte"));
    out.push_back(p->c_str());
  }
  return out;
}

const Result& Pool::check(Connection& c, const Result& r) const {
  if (!r.ok()) {
    std::string msg = r.get() ? PQresultErrorMessage(r.get()) : PQerrorMessage(c.get());
    const char* state = r.get() ? PQresultErrorField(r.get(), PG_DIAG_SQLSTATE) : nullptr;
    // 26000: no prepared statement of that name on this connection.
    const bool unprepared = state && std::string_view(state) == "26000";
    throw PgError(fault(scrub(msg)), PQstatus(c.get()) == CONNECTION_BAD, unprepared);
  }
  return r;
}

Result Pool::exec(Connection& c, const char* sql, const std::vector<const std::string*>& params) {
  std::vector<Result> r = pipeline(c, {{sql, params}});
  check(c, r.front());
  return std::move(r.front());
}

std::vector<Result> Pool::pipeline(Connection& c, const std::vector<Statement>& statements) {
  std::vector<std::vector<const char*>> texts;
  texts.reserve(statements.size());
  for (const auto& s : statements) texts.push_back(values(s.params));
  PGconn* pg = c.get();
  // The host's interrupt, which cancelled the statement waited on: thrown
  // in place of the results, and of a broken connection, so the operation
  // is not run again.
  std::exception_ptr interrupt;
  // A connection left half-way through a pipeline is unusable: every
  // failure to talk to the server counts as broken, so it is replaced (and
  // with it what it had prepared).
  auto broken = [&] {
    if (interrupt) std::rethrow_exception(interrupt);
    return PgError(fault(scrub(PQerrorMessage(pg))), true);
  };
  auto result = [&] {
    await_result(pg, interrupt);
    return PQgetResult(pg);
  };
  if (PQenterPipelineMode(pg) != 1) throw broken();
  // Which statements this pipeline prepares first.
  std::vector<bool> preparing(statements.size(), false);
  for (std::size_t i = 0; i < statements.size(); ++i) {
    const char* sql = statements[i].sql;
    auto at = c.prepared_.find(std::string_view(sql));
    if (at == c.prepared_.end()) {
      at = c.prepared_.emplace(sql, "tarnel_" + std::to_string(++c.names_)).first;
      if (PQsendPrepare(pg, at->second.c_str(), sql, 0, nullptr) != 1) throw broken();
      preparing[i] = true;
    }
    const auto& v = texts[i];
    if (PQsendQueryPrepared(pg, at->second.c_str(), static_cast<int>(v.size()), v.data(), nullptr, nullptr, 0) !=
        1)
      throw broken();
  }
  if (PQpipelineSync(pg) != 1) throw broken();
  // Each statement's results end with a null.
  auto next = [&] {
    PGresult* r = result();
    if (!r) throw broken();
    while (PGresult* end = result()) {
      PQclear(end);
      if (PQstatus(pg) == CONNECTION_BAD) {
        PQclear(r);
        throw broken();
      }
    }
    return Result(r);
  };
  std::vector<Result> out;
  out.reserve(statements.size());
  for (std::size_t i = 0; i < statements.size(); ++i) {
    if (preparing[i]) {
      Result prepared = next();
      Result ran = next();
      if (prepared.ok()) {
        out.push_back(std::move(ran));
      } else {
        // The server has no such statement; its error is the statement's.
        c.prepared_.erase(c.prepared_.find(std::string_view(statements[i].sql)));
        out.push_back(std::move(prepared));
      }
    } else {
      out.push_back(next());
    }
  }
  Result sync(result());
  if (!sync.get() || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(pg) != 1)
    throw broken();
  if (interrupt) std::rethrow_exception(interrupt);
  return out;
}

Pool::Lease::Lease(Pool& pool) : pool_(pool) {
  std::unique_lock lock(pool.mu_);
  if (!pool.cv_.wait_for(lock, kConnectionWait, [&] { return !pool.idle_.empty(); }))
    throw std::runtime_error(pool.fault("timed out waiting for a pooled connection"));
  conn_ = std::move(pool.idle_.back());
  pool.idle_.pop_back();
  lock.unlock();
  if (conn_ && conn_->opened_here() && PQstatus(conn_->get()) == CONNECTION_OK) return;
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
    conn_.reset();
    ++pool_.reconnects_;
  }
}

void Pool::Lease::give_back() {
  {
    std::lock_guard lock(pool_.mu_);
    pool_.idle_.push_back(std::move(conn_));
  }
  pool_.cv_.notify_one();
}

}  // namespace tarnel::postgres

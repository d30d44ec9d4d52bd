#include "postgres_db.hpp"
#include "postgres_connect.hpp"

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <optional>

#include "tarnel/cancel/cancel_scope.hpp"
#include "tarnel/checkpoint/checkpoint_codec.hpp"
#include "tarnel/support/interruptible_wait.hpp"

namespace tarnel::postgres {

namespace {

void ignore_notice(void*, const char*) {}

// The cancel requests of one wait for a pipeline's results. The request
// names no statement: the server interrupts whatever the connection's
// backend runs when it arrives, and drops it when the backend runs nothing
// then (it has not read the pipeline yet, or reads its next statement). So
// a request goes out only while the wait it serves is on (the waiting
// thread sends it, and again while the results do not come, as it looks
// for the cut or the host's interrupt), and the wait's end waits for one
// under way.
// PQcancel returns once the server has taken the request, so after the
// wait's end nothing can reach the backend any more but what was already
// delivered to it (see Pool::Lease::settle).
class CancelGate {
 public:
  explicit CancelGate(PGconn* pg) : cancel_(PQgetCancel(pg), PQfreeCancel) {}

  // Sends the request while the wait is on; `by_token` marks a cancel of
  // the call's token. Any thread.
  void send(bool by_token) {
    std::lock_guard lock(mu_);
    if (!open_) return;
    char error[256];
    if (cancel_) PQcancel(cancel_.get(), error, sizeof error);
    sent_ = true;
    by_token_ = by_token_ || by_token;
  }

  // Ends the wait; true when a request went out.
  bool close() {
    std::lock_guard lock(mu_);
    open_ = false;
    return sent_;
  }

  bool cut_by_token() {
    std::lock_guard lock(mu_);
    return by_token_;
  }

 private:
  std::mutex mu_;
  bool open_ = true;
  bool sent_ = false;
  bool by_token_ = false;
  std::unique_ptr<PGcancel, void (*)(PGcancel*)> cancel_;  // made on the connection's thread
};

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

// The wait for one pipeline's results. A statement may wait on the server
// for as long as another session holds a lock it needs, so two things ask
// the server to cancel the running statement:
// - the host's interrupt, where it reaches the calling thread
//   (support::wait_interruptibly: Ctrl-C on Python's main thread), at once
//   when the call has no token; otherwise it cancels the token below, as it
//   cancels the call it interrupts;
// - the cancel of the token of the call the thread works for (CancelScope,
//   WaitCut), looked for every 10 ms while the results are awaited, once
//   the scope's grace has run out: at once for most calls, 5 s into a save
//   of work done (kCancelledWaitGrace).
// Either asks again every 50 ms until the results come, since the server
// drops a request that finds the backend between statements: one sent
// just after the pipeline, say, before the backend has read it.
// The results are read to their end either way; `throw_if_cut` then throws
// the interrupt, or RunCancelled. The wait ends with the pipeline, before
// the connection can serve anything else; a connection a request was sent
// for is marked, to be settled before it goes back to the pool.
class ResultWait {
 public:
  // `cancel_sent` is set once a request went out.
  ResultWait(PGconn* pg, bool& cancel_sent) : pg_(pg), cancel_sent_(cancel_sent) {}
  ~ResultWait() {
    if (gate_ && gate_->close()) cancel_sent_ = true;
  }
  ResultWait(const ResultWait&) = delete;
  ResultWait& operator=(const ResultWait&) = delete;

  // The next result, as PQgetResult gives it.
  PGresult* next() {
    if (PQisBusy(pg_)) {
      watch_token();
      try {
        support::wait_interruptibly(
            [this] {
              while ((cut_ || asking_) && !ready_within(kLookEvery)) {
              }
            },
            [this](std::chrono::milliseconds slice) { return ready_within(slice); }, [this] { interrupted(); });
      } catch (...) {
        if (!interrupt_) interrupt_ = std::current_exception();  // thrown once the results are read
      }
    }
    return PQgetResult(pg_);
  }

  void throw_if_cut() const {
    if (interrupt_) std::rethrow_exception(interrupt_);
    if (token_ && gate_->cut_by_token()) throw RunCancelled();
  }

 private:
  static constexpr std::chrono::milliseconds kLookEvery{10};
  static constexpr std::chrono::milliseconds kAskAgain{50};

  // Made on the connection's thread, the only one that may read it.
  const std::shared_ptr<CancelGate>& gate() {
    if (!gate_) gate_ = std::make_shared<CancelGate>(pg_);
    return gate_;
  }

  void watch_token() {
    if (watched_) return;
    watched_ = true;
    WaitCut cut;
    if (!cut.watched()) return;
    cut_.emplace(std::move(cut));
    token_ = CancelScope::current();
    gate();
  }

  // Looks for the results for at most `slice`, and for the cut every 10 ms
  // meanwhile: once it is due, the cancel is asked for until the results
  // come.
  bool ready_within(std::chrono::milliseconds slice) {
    if (cut_ && !asking_ && cut_->due()) ask(true);
    if (asking_ && std::chrono::steady_clock::now() >= ask_again_at_) ask(by_token_);
    if (cut_ || asking_) slice = std::min(slice, kLookEvery);
    return result_ready(pg_, slice);
  }

  void ask(bool by_token) {
    asking_ = true;
    by_token_ = by_token;
    gate()->send(by_token);
    ask_again_at_ = std::chrono::steady_clock::now() + kAskAgain;
  }

  // The call's token, when it has one, stands for the interrupt: a save of
  // work done waits out its grace first, as under any cancel.
  void interrupted() {
    if (token_)
      token_->cancel();
    else
      ask(false);
  }

  PGconn* pg_;
  bool& cancel_sent_;
  std::shared_ptr<CancelGate> gate_;
  bool watched_ = false;
  std::optional<WaitCut> cut_;
  bool asking_ = false;  // a cancel is asked for, and again at ask_again_at_
  bool by_token_ = false;
  std::chrono::steady_clock::time_point ask_again_at_;
  std::shared_ptr<CancelToken> token_;
  std::exception_ptr interrupt_;
};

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
  if (support::host_may_interrupt()) {
    std::string failure;
    PGconn* pg = connect_interruptibly(dsn_, failure);
    if (!pg) throw std::runtime_error(fault("cannot connect: " + scrub(failure)));
    return set_up(std::make_unique<Connection>(pg));
  }
  PGconn* pg = PQconnectdb(dsn_.c_str());
  if (!pg) throw std::runtime_error(fault("out of memory"));
  auto c = std::make_unique<Connection>(pg);
  if (PQstatus(pg) != CONNECTION_OK) throw std::runtime_error(fault("cannot connect: " + scrub(PQerrorMessage(pg))));
  return set_up(std::move(c));
}

std::unique_ptr<Connection> Pool::set_up(std::unique_ptr<Connection> c) const {
  PGconn* pg = c->get();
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
  // An interrupt or a cancel that cut the wait short is thrown in place of
  // the results, and of a broken connection, so the operation is not run
  // again.
  ResultWait wait(pg, c.cancel_sent_);
  // A connection left half-way through a pipeline is unusable: every
  // failure to talk to the server counts as broken, so it is replaced (and
  // with it what it had prepared).
  auto broken = [&] {
    wait.throw_if_cut();
    return PgError(fault(scrub(PQerrorMessage(pg))), true);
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
    PGresult* r = wait.next();
    if (!r) throw broken();
    while (PGresult* end = wait.next()) {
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
  Result sync(wait.next());
  if (!sync.get() || PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC || PQexitPipelineMode(pg) != 1)
    throw broken();
  wait.throw_if_cut();
  return out;
}

Pool::Lease::Lease(Pool& pool) : pool_(pool) {
  // Ctrl-C ends the wait for a connection too: another thread's run may
  // hold them all while its statements wait on the server. So does the
  // cancel of the call (WaitCut), looked for every 10 ms.
  const auto deadline = std::chrono::steady_clock::now() + kConnectionWait;
  const WaitCut cut;
  bool interrupted = false;
  auto take = [&](std::chrono::steady_clock::time_point until) {
    if (cut.watched()) until = std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
    std::unique_lock lock(pool.mu_);
    // A cancelled call takes no connection a moment after its cut came due
    // (the one another cancelled call gave back, say): its statements would
    // only be cancelled in turn.
    const bool free = pool.cv_.wait_until(lock, until, [&] { return !pool.idle_.empty() || cut.due(); });
    if (cut.due()) throw RunCancelled();
    if (!free) {
      if (std::chrono::steady_clock::now() >= deadline)
        throw std::runtime_error(pool.fault("timed out waiting for a pooled connection"));
      return false;
    }
    conn_ = std::move(pool.idle_.back());
    pool.idle_.pop_back();
    return true;
  };
  support::wait_interruptibly(
      [&] {
        while (!take(deadline)) {
        }
      },
      [&](std::chrono::milliseconds slice) {
        return interrupted || take(std::min(deadline, std::chrono::steady_clock::now() + slice));
      },
      [&] { interrupted = true; });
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

// A cancel request sent for this lease's statements was delivered to the
// backend before the wait it served ended (CancelGate): one round trip
// makes the backend act on it, as it reads the next command, so nothing of
// it is left for the next lease (it cancels at most this probe). A
// transaction left open is rolled back; a connection that is not idle then
// is closed.
void Pool::Lease::settle() {
  if (!conn_ || !conn_->cancel_sent_) return;
  conn_->cancel_sent_ = false;
  PGconn* pg = conn_->get();
  if (PQstatus(pg) == CONNECTION_OK && PQpipelineStatus(pg) == PQ_PIPELINE_OFF) {
    PQclear(PQexec(pg, "SELECT 1"));
    roll_back(pg);
    if (PQstatus(pg) == CONNECTION_OK && PQtransactionStatus(pg) == PQTRANS_IDLE) return;
  }
  drop();
}

void Pool::Lease::give_back() {
  settle();
  {
    std::lock_guard lock(pool_.mu_);
    pool_.idle_.push_back(std::move(conn_));
  }
  pool_.cv_.notify_one();
}

}  // namespace tarnel::postgres

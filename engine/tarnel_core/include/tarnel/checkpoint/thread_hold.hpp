// A writer's hold on a thread, kept in the checkpoint store so that every
// process sharing the store sees it (checkpoint-stores.md, "One writer per
// thread"). A run holds its thread from its first save (a resume's claim, a
// fresh run's input checkpoint, or an explicit take before a branch's first
// step) until it ends; update_state and fork hold it for their one save.
// delete_thread is refused while a live writer holds the thread or one of
// its subgraph children's, and a writer of a subgraph's child thread holds
// its family's first thread too (take_family_hold).
//
// A hold lapses when its holder stops renewing it for the store's hold
// period, timed by the store's clock (the database's for PostgreSQL). A
// holder this process sees gone (the very process that took the hold exited
// or is a zombie, or it is this process and no run of it holds the hold any
// more) is let go at once; one it cannot see lapses by time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarnel/checkpoint/checkpoint_store.hpp"

namespace tarnel::graph {

inline constexpr std::chrono::milliseconds kDefaultHoldPeriod{30000};

// A writer's ticket. `token` is unique to one run or state operation;
// `holder` names its process ("<machine>|<pid>|<start time>|<clock>": its
// machine's boot and pid namespace as 16 hex digits, its pid there, when it
// started in clock ticks of the boot clock of its time namespace, and that
// time namespace's number in hex), alike whichever process reads it;
// `run_id` the run, as its caller named it or, where it gave no name, as the
// engine did.
struct ThreadHold {
  std::string token;
  std::string holder;
  std::string run_id;
  bool release = false;  // the save is the writer's last: it drops the hold with it
};

// A new ticket of this process, live until end_hold. An empty `run_id`
// gets one the engine makes ("run-" and 16 hex digits).
ThreadHold begin_hold(std::string run_id);
void end_hold(const ThreadHold& hold) noexcept;

// A subgraph's child thread (one whose checkpoints record its family's
// first thread `family`, subgraph_family) is written under the hold of
// `family`: a writer of the child thread itself (a run or resume of it,
// update_state on it) takes the hold of `family` too, before its own, when
// `family` has checkpoints. So it is refused while a run of `family` goes
// on, and that thread's writers while it does. Any other thread, whatever
// its id, is held alone: an empty `family` takes nothing. Returns the thread
// held ("" for none); the writer lets go of it with drop_hold as it ends.
std::string take_family_hold(CheckpointStore& store, const std::string& family, const ThreadHold& hold);

// A state operation's one save (update_state, fork): as save_if_latest, and
// refused while a writer holds the thread, which it holds only for the save
// and, when given, for `then` after it (a fork saves its copies of its
// source's subgraph children there, so that no other writer of the family
// comes between).
void save_briefly_held(CheckpointStore& store, const Checkpoint& checkpoint, const std::string& expected_latest,
                       const std::function<void()>& then = {});

// Throws ThreadHeld while a live writer holds the thread of `newest` (its
// newest checkpoint) or its family's first thread; takes and lets go of
// them otherwise. A call refused for what it found at the newest checkpoint
// asks first, so that the newest of a run still going on is not judged as
// one a run left.
void refuse_while_held(CheckpointStore& store, const Checkpoint& newest);

// The hold a store found on a thread: who has it and how long it has left
// before it lapses unless renewed.
struct HeldBy {
  std::string token;
  std::string holder;
  std::string run_id;
  std::int64_t remaining_ms = 0;
};

// Whether this process sees the holder of `held` gone: no process of its
// pid namespace has its pid any more, the one that has it is a zombie or
// started after it, or it is this process and no run of it holds the token
// any more. Whatever this process cannot tell counts as live, and the hold
// lapses with time: a holder on another machine or in another pid
// namespace, one that /proc hides (hidepid, another user), or one whose
// start time was read in another time namespace's clock.
bool holder_gone(const HeldBy& held);

// Another writer holds the thread: nothing was run or saved.
class ThreadHeld : public CheckpointConflict {
 public:
  using CheckpointConflict::CheckpointConflict;
};

// `what` says what the refused call left undone.
[[noreturn]] void throw_thread_held(const std::string& thread_id, const HeldBy& held,
                                    std::chrono::milliseconds period, const char* what = "nothing was run or saved");

// The one decision every store makes on a thread's hold, inside the step
// that checks and saves: nothing stops `hold` when the thread is free, its
// own, lapsed, or held by a holder seen gone. Throws ThreadHeld otherwise.
void check_hold(const std::string& thread_id, const std::optional<HeldBy>& current, const ThreadHold& hold,
                std::chrono::milliseconds period);

// For a store that learns who holds the thread only once its check refused
// the save: throws ThreadHeld unless this machine sees `held`'s holder gone
// (and it was not already taken for gone), else records its token in
// `lapsed` for the save to try again.
void take_over_if_gone(const std::string& thread_id, const HeldBy& held, std::string& lapsed,
                       std::chrono::milliseconds period);

// delete_thread's decision on the holds it found on the threads it would
// delete (each thread's id with its hold): refused with ThreadHeld, nothing
// deleted, while a live writer holds one of them; a lapsed hold, or one
// whose holder is seen gone, stops nothing.
void check_delete(const std::vector<std::pair<std::string, HeldBy>>& holds, std::chrono::milliseconds period);

// A thread a durable store's delete_thread found (family_newest_sql): its
// id, its newest checkpoint's metadata as stored, and its hold (an empty
// token: none).
struct FoundThread {
  std::string thread_id;
  std::string metadata;
  HeldBy held;
};
// delete_thread(`thread_id`) of a durable store: the threads among `found`
// it deletes (the thread itself first, then deleted_with), after
// check_delete on their holds.
std::vector<std::string> threads_to_delete(const std::string& thread_id, const std::vector<FoundThread>& found,
                                           std::chrono::milliseconds period);

// Milliseconds of the system clock: a hold's time on SQLite, whose
// processes share one host.
std::int64_t hold_clock_ms();

// Checks a hold period set by the user: positive and at most a day.
std::chrono::milliseconds checked_hold_period(double seconds, const char* who);

}  // namespace tarnel::graph

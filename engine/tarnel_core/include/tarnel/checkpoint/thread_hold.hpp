// A writer's hold on a thread, kept in the checkpoint store so that every
// process sharing the store sees it (checkpoint-stores.md, "One writer per
// thread"). A run holds its thread from its first save (a resume's claim, a
// fresh run's input checkpoint, or an explicit take before a branch's first
// step) until it ends; update_state and fork hold it for their one save.
//
// A hold lapses when its holder stops renewing it for the store's hold
// period, timed by the store's clock (the database's for PostgreSQL). A
// holder this process sees gone (the very process that took the hold exited
// or is a zombie, or it is this process and no run of it holds the hold any
// more) is let go at once; one it cannot see lapses by time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tarnel/checkpoint/checkpoint_store.hpp"

namespace tarnel::graph {

inline constexpr std::chrono::milliseconds kDefaultHoldPeriod{30000};

// A writer's ticket. `token` is unique to one run or state operation;
// `holder` names its process ("<machine>|<pid>|<start time>|<clock>": its
// machine's boot and pid namespace as 16 hex digits, its pid there, when it
// started in clock ticks of the boot clock of its time namespace, and that
// time namespace's number in hex), alike whichever process reads it.
struct ThreadHold {
  std::string token;
  std::string holder;
  std::string run_id;
  bool release = false;  // the save is the writer's last: it drops the hold with it
};

// A new ticket of this process, live (hold_live) until end_hold.
ThreadHold begin_hold(std::string run_id);
void end_hold(const ThreadHold& hold) noexcept;

// A state operation's one save (update_state, fork): as save_if_latest, and
// refused while a writer holds the thread, which it holds only for the save.
void save_briefly_held(CheckpointStore& store, const Checkpoint& checkpoint, const std::string& expected_latest);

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

[[noreturn]] void throw_thread_held(const std::string& thread_id, const HeldBy& held,
                                    std::chrono::milliseconds period);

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

// Milliseconds of the system clock: a hold's time on SQLite, whose
// processes share one host.
std::int64_t hold_clock_ms();

// Checks a hold period set by the user: positive and at most a day.
std::chrono::milliseconds checked_hold_period(double seconds, const char* who);

}  // namespace tarnel::graph

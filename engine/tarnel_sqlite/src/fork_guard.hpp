// Keeps a SQLite file sound for the forked children of a process that has it
// open.
//
// SQLite keeps one process-wide record per open file of the locks its
// connections hold, and a forked child inherits that record with the
// parent's counts in it. A connection the child opens on such a file then
// never takes the real file locks: SQLite believes the process already holds
// them, but those were the parent's, and they end with the parent's last
// connection or with the parent itself. The parent, closing what it thinks is
// the last connection anywhere, checkpoints and deletes the write-ahead log
// the child still appends to, and a later opener resets the shared-memory
// index the child reads; the child's later commits are lost.
//
// So before each fork every file open here in WAL mode is guarded: a
// descriptor of the database and one of its "-shm" file, opened for this
// alone, hold open-file-description read locks on the byte ranges whose
// exclusive lock SQLite needs for those two clean-ups (the database's SHARED
// range, the index's DMS byte). The child inherits the descriptors and with
// them the locks, from the instant of the fork on, so no process can take
// those exclusive locks while any process holding the descriptors lives: the
// log is then left in place at a close (which SQLite allows) and the index is
// joined, not reset, at an open. Nothing else SQLite does needs them. The
// files are found by their "-shm" descriptors, which SQLite keeps open while
// a connection uses a file in WAL mode, so connections of other libraries in
// the process on the same SQLite (Python's sqlite3 module) are covered.
//
// The descriptors are never closed: closing any descriptor of a file drops
// every classic lock this process holds on it, SQLite's own included. A
// process that forks keeps two descriptors per file it had open at a fork.
#pragma once

namespace tarnel::sqlite {

// Installs the fork handler that guards the open files; returns
// pthread_atfork's result. Called once, when the library loads.
int watch_forks() noexcept;

}  // namespace tarnel::sqlite

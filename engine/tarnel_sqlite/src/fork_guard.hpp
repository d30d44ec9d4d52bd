// Keeps a SQLite file of the engine's stores sound for the forked children of
// a process that has it open.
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
// So before each fork every file a store's connection has opened, and which
// some SQLite connection of the process still has open in WAL mode, is
// guarded: a descriptor of the database and one of its "-shm" file, opened
// again through descriptors SQLite holds, hold open-file-description read
// locks on the byte ranges whose exclusive lock SQLite needs for those two
// clean-ups (the database's SHARED range, the index's DMS byte). The child
// inherits the descriptors and with them the locks, from the instant of the
// fork on, so no process can take those exclusive locks while any process
// holding the descriptors lives: the log is then left in place at a close
// (which SQLite allows) and the index is joined, not reset, at an open.
// Connections of other libraries in the process on the same SQLite (Python's
// sqlite3 module) on such a file are covered; files only they opened are
// never touched.
//
// Closing any descriptor of a file drops every classic lock this process
// holds on it, SQLite's own included, so a file's guard is let go only once
// no other descriptor of the process refers to the file or its index: when a
// store's connection closes, and at each fork. That is done under SQLite's
// own lock for opening and closing files, so no connection of the process
// opens the file meanwhile. A child keeps the locks it inherited (they belong
// to the shared descriptions) until it lets go of its copies itself.
#pragma once

#include <string>

namespace tarnel::sqlite {

// Installs the fork handler that guards the open files; returns
// pthread_atfork's result. Called once, when the library loads.
int watch_forks() noexcept;

// A store's connection has `path` open: the file may be guarded at a fork.
void remember_store_file(const std::string& path) noexcept;

// A store's connection has closed: lets go of the guards of every file the
// process no longer has open.
void let_go_unused_files() noexcept;

}  // namespace tarnel::sqlite

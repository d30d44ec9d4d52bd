// Making a connection where the host may interrupt the calling thread
// (Ctrl-C on Python's main thread): step by step, so that a wait on a server
// that never answers ends at the interrupt.
#pragma once

#include <libpq-fe.h>

#include <string>

namespace tarnel::postgres {

// Connects as `dsn` says, looking for the host's interrupt between short
// slices of waiting; an interrupt ends the attempt and is thrown. Each host
// of a multi-host string (host=a,b) is tried in turn, each within its own
// connect_timeout, as libpq's blocking connect tries them. Returns the first
// connection made, or null with `failure` telling why every host failed
// (libpq's texts, which may hold secrets of the string).
PGconn* connect_interruptibly(const std::string& dsn, std::string& failure);

}  // namespace tarnel::postgres

// What a served connection's failed accept, read or write is worth in the log: the predicate
// the module, FTP and engine paths share, and the one line of a failed read. Stateless; safe
// from any thread.
#pragma once

#include "platform/error/error.h"

namespace qv::agent {

// Whether a failed accept, read or write deserves an error-level line.
bool shouldLogError(const Error* err);
// Logs a failed read of a served connection: the expiry of its read deadline at debug level
// ("read deadline: %v"), another error that shouldLogError lets through at error level
// ("read: %v").
void logReadError(const Error& err);

}  // namespace qv::agent

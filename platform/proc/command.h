// Running an outside program directly (no shell), with a time limit. Thread-safe: each call
// owns the child it starts and reaps it before returning, so no zombie and no thread is left.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/error/result.h"

namespace qv::proc {

// Runs the program at `path` with `args` (argv[0] is `path`) and waits for it for at most
// `timeout`. The child gets /dev/null as standard input, output and error, inherits the
// environment, gets no other descriptor, starts with every signal at its default action and
// none blocked, and leads a process group of its own. When the time is up the whole group is
// killed with SIGKILL and the child reaped.
//
// Succeeds only on exit status 0. Errors: "exit status N"; "signal: TEXT" when a signal ended
// it; a time-out error (IsTimeout) when it was killed for running too long; "start PATH: ..."
// with the errno when it could not be started.
//
// The caller must not ignore SIGCHLD (the child would reap itself and its status be lost).
Status RunCommand(const std::string& path, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout);

namespace detail {
// How RunCommand waits: through a pidfd, or, where the kernel has none (before Linux 5.3), by
// polling. Exposed so that tests cover both.
enum class WaitMethod { kPidfd, kPoll };
Status RunCommand(const std::string& path, const std::vector<std::string>& args,
                  std::chrono::milliseconds timeout, WaitMethod method);
}  // namespace detail

}  // namespace qv::proc

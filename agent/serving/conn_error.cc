/*
 * Sorts connection errors by log level, dropping the ordinary ends of a connection.
 */
#include "agent/serving/conn_error.h"

#include <fmt/format.h>

#include <string>

#include "platform/log/log.h"

namespace qv::agent {

bool shouldLogError(const Error* err) {
  if (err == nullptr || IsEof(*err)) return false;
  return err->message().find("use of closed network connection") == std::string::npos;
}

void logReadError(const Error& err) {
  // Tested first: shouldLogError knows no timeouts and would pass one at error level.
  if (IsTimeout(err)) {
    log::Debug(fmt::format("read deadline: {}", err), {{"error", err}});
  } else if (shouldLogError(&err)) {
    log::Error(fmt::format("read: {}", err), {{"error", err}});
  }
}

}  // namespace qv::agent

/*
 * Checks shouldLogError on null, end of file, a closed connection and a reset one.
 */
#include "agent/serving/conn_error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace qv::agent {
namespace {

TEST(ShouldLogErrorTest, Table) {
  EXPECT_FALSE(shouldLogError(nullptr));
  const Error eof("EOF", kind::kEof);
  // Carries no kind, so only its text can get it rejected.
  const Error closed("read unix: use of closed network connection");
  const Error other = SystemError(ECONNRESET, "read unix");
  EXPECT_FALSE(shouldLogError(&eof));
  EXPECT_FALSE(shouldLogError(&closed));
  EXPECT_TRUE(shouldLogError(&other));
}

}  // namespace
}  // namespace qv::agent

// Gates on tools that scripts/install-deps installs. A test that cannot run without one is
// skipped on a developer's machine that lacks it, saying what is missing; under CI (the runner
// sets CI=true) it fails instead, so a gate that did not run never shows as passed.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace qv::testsupport {

inline bool UnderCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && *ci != '\0' && std::string_view(ci) != "false" &&
         std::string_view(ci) != "0";
}

}  // namespace qv::testsupport

// QV_NEEDS(available, what): ends the running test (skipped, or failed under CI) when
// `available` is false; `what` names the missing tool or part.
#define QV_NEEDS(available, what)                                                      \
  do {                                                                                 \
    if (!(available)) {                                                                \
      if (::qv::testsupport::UnderCi()) {                                              \
        GTEST_FAIL() << "needs " << what                                               \
                     << " (scripts/install-deps installs it); under CI a missing "     \
                        "tool fails the test instead of skipping it";                  \
      }                                                                                \
      GTEST_SKIP() << "SKIP: needs " << what << " (scripts/install-deps installs it)"; \
    }                                                                                  \
  } while (0)

// Compiled, never run, by the result_nodiscard tests: a call whose Result is dropped must not
// compile, and a call discarded with an explicit cast must.
#include "platform/error/result.h"

qv::Status Step();
qv::Result<int> Count();

void Caller() {
#if defined(QV_EXPLICIT_DISCARD)
  (void)Step();
  (void)Count();
#else
  QV_DROP();
#endif
}

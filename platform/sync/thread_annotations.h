// clang thread-safety annotations; empty for other compilers.
#pragma once

#if defined(__clang__)
// The macros below all expand through this one, so this is the single place that depends on the
// compiler.
#define QV_TSA(x) __attribute__((x))
#else
#define QV_TSA(x)
#endif

#define CAPABILITY(x) QV_TSA(capability(x))
#define SCOPED_CAPABILITY QV_TSA(scoped_lockable)
#define GUARDED_BY(x) QV_TSA(guarded_by(x))
// Guards what the pointer points to, not the pointer itself.
#define PT_GUARDED_BY(x) QV_TSA(pt_guarded_by(x))
#define REQUIRES(...) QV_TSA(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QV_TSA(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) QV_TSA(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QV_TSA(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QV_TSA(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QV_TSA(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) QV_TSA(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) QV_TSA(try_acquire_capability(__VA_ARGS__))
// For functions that take the lock themselves: a caller already holding a non-recursive mutex
// would deadlock.
#define EXCLUDES(...) QV_TSA(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS QV_TSA(no_thread_safety_analysis)

#pragma once

// Clang's thread-safety analysis: with -Wthread-safety the compiler checks that data marked
// QM_GUARDED_BY(m) is touched only with m held, and that functions marked QM_REQUIRES(m) are called
// only with it held. Other compilers ignore the annotations.

#if defined(__clang__)
#define QM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QM_THREAD_ANNOTATION(x)
#endif

#define QM_CAPABILITY(x) QM_THREAD_ANNOTATION(capability(x))
#define QM_SCOPED_CAPABILITY QM_THREAD_ANNOTATION(scoped_lockable)
#define QM_GUARDED_BY(x) QM_THREAD_ANNOTATION(guarded_by(x))
#define QM_PT_GUARDED_BY(x) QM_THREAD_ANNOTATION(pt_guarded_by(x))
#define QM_REQUIRES(...) QM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define QM_EXCLUDES(...) QM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define QM_ACQUIRE(...) QM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define QM_RELEASE(...) QM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define QM_TRY_ACQUIRE(...) QM_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define QM_ASSERT_CAPABILITY(x) QM_THREAD_ANNOTATION(assert_capability(x))
#define QM_RETURN_CAPABILITY(x) QM_THREAD_ANNOTATION(lock_returned(x))
#define QM_NO_THREAD_SAFETY_ANALYSIS QM_THREAD_ANNOTATION(no_thread_safety_analysis)

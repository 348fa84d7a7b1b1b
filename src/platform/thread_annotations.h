// Clang's thread-safety annotations (-Wthread-safety): which mutex guards a
// field, which a function needs held or takes. Other compilers ignore them.
// The names follow Clang's documentation and LevelDB's port layer.
#pragma once

#if defined(__clang__)
#define POS_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define POS_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a mutex wrapper).
#define CAPABILITY(x) POS_THREAD_ANNOTATION(capability(x))
// An object that holds a lock for its lifetime (a scoped lock).
#define SCOPED_CAPABILITY POS_THREAD_ANNOTATION(scoped_lockable)
// A field that is read and written only with the mutex held.
#define GUARDED_BY(x) POS_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is used only with the mutex held.
#define PT_GUARDED_BY(x) POS_THREAD_ANNOTATION(pt_guarded_by(x))
// The caller must hold the mutexes.
#define REQUIRES(...) POS_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// The caller must not hold the mutexes (the function takes them).
#define EXCLUDES(...) POS_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes the mutexes and returns holding them.
#define ACQUIRE(...) POS_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// The function releases mutexes that the caller held.
#define RELEASE(...) POS_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The function checks at run time that the mutex is held.
#define ASSERT_CAPABILITY(x) POS_THREAD_ANNOTATION(assert_capability(x))
// The function is not checked (for code the analysis cannot follow).
#define NO_THREAD_SAFETY_ANALYSIS POS_THREAD_ANNOTATION(no_thread_safety_analysis)

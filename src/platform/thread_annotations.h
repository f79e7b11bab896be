// Clang's thread-safety attributes (-Wthread-safety); other compilers see nothing. The names follow
// Clang's documentation and LevelDB's port/thread_annotations.h.
#pragma once

#if defined(__clang__)
// Takes one argument, yet lists pass through, because their commas sit inside the inner
// parentheses: REQUIRES(a, b) becomes __attribute__((requires_capability(a, b))).
#define TINTORA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TINTORA_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) TINTORA_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY TINTORA_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) TINTORA_THREAD_ANNOTATION(guarded_by(x))
// Guards the data a pointer points to; GUARDED_BY guards the pointer variable itself.
#define PT_GUARDED_BY(x) TINTORA_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) TINTORA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TINTORA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TINTORA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TINTORA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TINTORA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// The first argument is the return value that means success, such as true; the capabilities follow
// it.
#define TRY_ACQUIRE(...) TINTORA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) TINTORA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) TINTORA_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) TINTORA_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS TINTORA_THREAD_ANNOTATION(no_thread_safety_analysis)

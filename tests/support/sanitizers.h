#pragma once

// KORVEL_UNDER_TSAN is defined when the test is built with ThreadSanitizer,
// which cannot start threads in a child forked from a threaded process.
#if defined(__SANITIZE_THREAD__)
#define KORVEL_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KORVEL_UNDER_TSAN 1
#endif
#endif

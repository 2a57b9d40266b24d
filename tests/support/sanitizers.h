// Whether this test binary runs under a sanitizer, for the cases whose runtime cannot survive a
// limit or a signal that the program itself handles. GCC names a sanitizer with a macro, clang
// with __has_feature. Constants only; no code.
#pragma once

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderThreadSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kUnderThreadSanitizer = __has_feature(thread_sanitizer);
#else
inline constexpr bool kUnderThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
inline constexpr bool kUnderAddressSanitizer = __has_feature(address_sanitizer);
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// Either runtime: memory and threads of its own that no bound of ours covers.
inline constexpr bool kSanitized = kUnderThreadSanitizer || kUnderAddressSanitizer;

#pragma once

namespace tests::support {

// AddressSanitizer keeps freed memory in its quarantine and maps terabytes of
// shadow memory: resident sizes of its processes say nothing about leaks, and
// a core dump of one takes minutes. Checks of either run without it.
inline constexpr bool kAddressSanitizer =
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#elif defined(__SANITIZE_ADDRESS__)
    true;
#else
    false;
#endif

}  // namespace tests::support

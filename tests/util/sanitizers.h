// Which sanitizers the test binary was built with, for the few assertions that measure something a
// sanitizer changes (stack addresses under ASan's fake stack, timings under its slowdown).
#pragma once

namespace qv::test {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace qv::test

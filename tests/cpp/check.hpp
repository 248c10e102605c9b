// What the C++ tests share: a test is one function, failed when any of its
// expectations fails; the last line printed reads "N passed, N failed".
#pragma once

#include <cstdio>

namespace quorvel::check {

inline int passed = 0;
inline int failed = 0;
inline bool current_ok = true;

inline void expect(bool ok, const char* what, int line) {
    if (ok) return;
    current_ok = false;
    std::printf("FAIL line %d: %s\n", line, what);
}

inline void run(void (*test)()) {
    current_ok = true;
    test();
    ++(current_ok ? passed : failed);
}

// The summary line; the exit status of the test program.
inline int report() {
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed ? 1 : 0;
}

}  // namespace quorvel::check

#define EXPECT(cond) ::quorvel::check::expect((cond), #cond, __LINE__)

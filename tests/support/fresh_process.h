// Running a test's body in a process of its own.
#pragma once
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

// The debug switches are the process's, read at their first use: a case
// that turns one on runs its body in a process of its own (gtest's
// threadsafe death-test style starts the binary afresh) with name set to
// value (unset when null), whatever ran before it here. The child's
// failures come back to this process on its stderr.
template <typename Body>
void with_env(const char* name, const char* value, Body body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
            ::testing::TestPartResultArray failures;
            {
                ::testing::ScopedFakeTestPartResultReporter reporter(
                    ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD,
                    &failures);
                body();
            }
            for (int i = 0; i < failures.size(); i++) {
                const ::testing::TestPartResult& r = failures.GetTestPartResult(i);
                std::fprintf(stderr, "%s:%d: %s\n", r.file_name() ? r.file_name() : "?",
                             r.line_number(), r.message());
            }
            std::fflush(stderr);
            std::_Exit(failures.size() == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

template <typename Body>
void with_debug(const char* value, Body body) {
    with_env("AE_DEBUG", value, body);
}

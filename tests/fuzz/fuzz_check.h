// The fuzzers' check: a broken property aborts with the reason, which libFuzzer
// reports as a crash together with the input.
#pragma once
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                          \
    do {                                                                               \
        if (!(condition)) {                                                            \
            std::fprintf(stderr, "Property broken: %s (line %d)\n", #condition, __LINE__); \
            std::abort();                                                              \
        }                                                                              \
    } while (0)

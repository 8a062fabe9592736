#pragma once
// The property a fuzz harness checks: a broken one aborts, which both libFuzzer and the replay test report
// as a finding, with the input that broke it.
#include <cstdio>
#include <cstdlib>

#define KEL_FUZZ_CHECK(cond)                                                                          \
  ((cond) ? void()                                                                                    \
          : (std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond), std::abort()))

/*
 * Checks that TRY in a Result chain returns the first failure as it is: quarter(6) halves 6 to 3,
 * then fails on the odd 3.
 */
#include <gtest/gtest.h>

#include "result.hpp"

namespace novra {
namespace {

Result<int> half(int v) {
  if (v % 2) return fail("Нечётное число: " + std::to_string(v));
  return v / 2;
}

Result<int> quarter(int v) {
  int h = TRY(half(v));
  return TRY(half(h));
}

TEST(Result, TryPropagatesTheFirstError) {
  EXPECT_EQ(quarter(8).value(), 2);
  EXPECT_EQ(quarter(6).error(), "Нечётное число: 3");
  EXPECT_EQ(quarter(5).error(), "Нечётное число: 5");
}

}  // namespace
}  // namespace novra

/*
 * Checks that activation lookup matches names exactly, returning Invalid for near misses, and pins
 * the enumerators' integer values.
 */
#include <string>

#include <gtest/gtest.h>

#include "cutlass_extensions/activation_types.h"

namespace {

using quorvane::ActivationType;
using quorvane::get_activation;

TEST(ActivationNames, KnownNamesAndValues) {
  EXPECT_EQ(get_activation("gelu"), ActivationType::Gelu);
  EXPECT_EQ(get_activation("relu"), ActivationType::Relu);
  EXPECT_EQ(get_activation("silu"), ActivationType::Silu);
  EXPECT_EQ(get_activation("identity"), ActivationType::Identity);
  // Identity is 6, not 3, so renumbering the enumerators consecutively would fail here.
  EXPECT_EQ(int(ActivationType::Gelu), 0);
  EXPECT_EQ(int(ActivationType::Relu), 1);
  EXPECT_EQ(int(ActivationType::Silu), 2);
  EXPECT_EQ(int(ActivationType::Identity), 6);
  EXPECT_EQ(int(ActivationType::Invalid), 7);
}

TEST(ActivationNames, EverythingElseIsInvalid) {
  // The explicit length 5 keeps the trailing NUL in the last name; without it the string would
  // stop there and equal the valid "relu".
  std::string const names[] = {"GELU", "Relu", "relu ", " relu", "", "gelu_new", "swiglu", "identit",
                               std::string("relu\0", 5)};
  for (std::string const& name : names) {
    EXPECT_EQ(get_activation(name), ActivationType::Invalid) << "'" << name << "'";
  }
}

}  // namespace

// The in-memory keychain of tests and the demonstration.
#include "app/platform/src/keyring.hpp"

#include <gtest/gtest.h>

namespace {

using kelvro_base::SecretString;
using kelvro_platform::MemoryKeyring;

TEST(MemoryKeyring, StoresReplacesReadsAndDeletes) {
  MemoryKeyring keyring;
  // The result has two layers: the outer one says whether the call worked, the inner one whether
  // the key exists. A missing key is a success with nothing inside.
  auto missing = keyring.get("okx-api-key");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(keyring.set("okx-api-key", SecretString("one")));
  ASSERT_TRUE(keyring.set("okx-api-key", SecretString("two")));
  ASSERT_TRUE(keyring.set("subscription-token", SecretString("tok")));
  auto got = keyring.get("okx-api-key");
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->expose(), "two");

  // The value tells whether there was something to delete, so a repeated removal gives false and
  // no error.
  EXPECT_EQ(keyring.remove("okx-api-key"), true);
  EXPECT_EQ(keyring.remove("okx-api-key"), false);
  EXPECT_FALSE(keyring.get("okx-api-key")->has_value());
  EXPECT_EQ((*keyring.get("subscription-token"))->expose(), "tok");
}

}  // namespace

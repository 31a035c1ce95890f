/*
 * Checks how a name is looked up in a list of "NAME=value" entries, and that a captured copy of
 * the process environment keeps the values it had when it was taken.
 */
#include "platform/environment.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velmora {
namespace {

// A variable is found as getenv finds it: the first entry of exactly that name, whatever
// follows its "=" (nothing, or more "=").
TEST(EnvironmentTest, AVariableIsTheFirstEntryOfExactlyItsName) {
  // "PATHS" comes before "PATH", so a prefix match would give "/nowhere" for PATH; the second PATH
  // entry must lose to the first, and "BARE" has no "=".
  const std::vector<std::string> entries = {"PATHS=/nowhere", "PATH=/bin", "EMPTY=", "PATH=/usr/bin", "EQ=a=b", "BARE"};
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  for (const Case& c : {Case{"PATH", "/bin"}, Case{"PATHS", "/nowhere"}, Case{"EMPTY", ""}, Case{"EQ", "a=b"},
                        Case{"PAT", std::nullopt}, Case{"BARE", std::nullopt}, Case{"MISSING", std::nullopt}}) {
    const std::optional<std::string_view> found = variable_in(entries, c.name);
    EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.value) << c.name;
  }
}

TEST(EnvironmentTest, TheCopyHoldsTheVariablesOfTheProcess) {
  ASSERT_EQ(::setenv("VELMORA_ENVIRONMENT_TEST", "seen=here", 1), 0);
  const std::vector<std::string> entries = capture_process_environment();
  ::unsetenv("VELMORA_ENVIRONMENT_TEST");
  // The copy was taken before unsetenv, so it still holds the value.
  EXPECT_EQ(variable_in(entries, "VELMORA_ENVIRONMENT_TEST").value_or("<none>"), "seen=here");
  const std::vector<std::string> later = capture_process_environment();
  EXPECT_EQ(variable_in(later, "VELMORA_ENVIRONMENT_TEST").value_or("<none>"), "<none>");
}

}  // namespace
}  // namespace velmora

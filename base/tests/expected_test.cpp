/*
 * Checks how Expected is built and read: which argument types convert to it implicitly, the ways
 * of making a success or a failure, moving a held value out, and the void form that carries only
 * an error. Fault serves as an error type distinct from every value type used here.
 */
#include "base/expected.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>

namespace tsn {
namespace {

struct Fault {
  int code = 0;
};

using Counted = Expected<int, Fault>;
using Text = Expected<std::string, std::string>;
using Path = Expected<std::filesystem::path, std::string>;

// A dedicated error type converts to a failure; a text error must be named as one, since a
// bare string could as well be the value.
static_assert(std::is_convertible_v<Fault, Counted>);
// With a string error, a bare string or literal must not convert implicitly, since it could
// equally be the value; only failure() makes it the error.
static_assert(!std::is_convertible_v<std::string, Expected<int, std::string>>);
static_assert(!std::is_convertible_v<const char*, Expected<int, std::string>>);
static_assert(std::is_convertible_v<std::filesystem::path, Path>);
static_assert(!std::is_convertible_v<Fault, Expected<void, std::string>>);
static_assert(std::is_convertible_v<Fault, Expected<void, Fault>>);

TEST(Expected, EachWayOfFailingAndSucceeding) {
  const Counted good = 7;
  const Counted bad = Fault{3};
  const Counted named = Counted::failure(Fault{4});
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 7);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, 3);
  ASSERT_FALSE(named.ok());
  EXPECT_EQ(named.error().code, 4);

  const Text value = std::string("error");
  // The same text as the value above, but named through failure(), so it becomes the error
  // instead.
  const Text failed = Text::failure("error");
  EXPECT_TRUE(value.ok());
  EXPECT_EQ(value->size(), 5u);
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "error");

  const Path path = std::filesystem::path("/tmp/x");
  EXPECT_TRUE(path.ok());
  EXPECT_EQ(path->filename(), "x");
}

TEST(Expected, MovesItsValueOut) {
  Expected<std::unique_ptr<int>, Fault> held = std::make_unique<int>(5);
  // value() on an rvalue has to move the unique_ptr out, since a unique_ptr cannot be copied.
  std::unique_ptr<int> taken = std::move(held).value();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(*taken, 5);
}

TEST(Expected, NothingToHandBack) {
  // A default-built void Expected is a success with nothing held.
  const Expected<void, Fault> done;
  const Expected<void, Fault> refused = Fault{9};
  const auto named = Expected<void, std::string>::failure("no");
  EXPECT_TRUE(done);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, 9);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "no");
}

}  // namespace
}  // namespace tsn

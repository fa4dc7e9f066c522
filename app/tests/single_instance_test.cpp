#include "app/single_instance.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <future>

namespace tsn {
namespace {

std::string unique_name(const char* test) {
  return instance_socket_name("app.tessarin.test", test, "/data/" + std::to_string(::getpid()));
}

TEST(SingleInstance, TheSecondStartHandsOverToTheFirst) {
  const std::string name = unique_name("handover");
  auto first = SingleInstance::claim(name, {"tessarin"}, "/");
  ASSERT_EQ(first.role(), SingleInstance::Role::First);
  ASSERT_GE(first.fd(), 0);
  EXPECT_FALSE(first.accept_one());  // nobody waiting

  auto second = std::async(std::launch::async, [&] {
    return SingleInstance::claim(name, {"tessarin", "--x", "caf\u00e9"}, "/home/bob").role();
  });
  std::optional<SecondStart> start;
  for (int i = 0; i < 200 && !start; ++i) {
    pollfd p{first.fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) start = first.accept_one();
  }
  ASSERT_TRUE(start);
  EXPECT_EQ(start->args, (std::vector<std::string>{"tessarin", "--x", "caf\u00e9"}));
  EXPECT_EQ(start->cwd, "/home/bob");
  EXPECT_EQ(second.get(), SingleInstance::Role::Handed);
}

TEST(SingleInstance, TheNameIsFreeAgainWhenTheFirstEnds) {
  const std::string name = unique_name("release");
  {
    auto first = SingleInstance::claim(name, {}, "/");
    ASSERT_EQ(first.role(), SingleInstance::Role::First);
  }
  auto again = SingleInstance::claim(name, {}, "/");
  EXPECT_EQ(again.role(), SingleInstance::Role::First);
}

TEST(SingleInstance, NamesDifferByUserAndDataFolder) {
  const auto a = instance_socket_name("app.tessarin.desktop", "bob", "/home/bob/.local/share/x");
  EXPECT_EQ(a, instance_socket_name("app.tessarin.desktop", "bob", "/home/bob/.local/share/x"));
  EXPECT_NE(a, instance_socket_name("app.tessarin.desktop", "alice", "/home/bob/.local/share/x"));
  EXPECT_NE(a, instance_socket_name("app.tessarin.desktop", "bob", "/tmp/other"));
  EXPECT_TRUE(a.starts_with("app.tessarin.desktop.bob."));
  EXPECT_LE(instance_socket_name("app.tessarin.desktop", std::string(300, 'u'), "/").size(), 106u);
}

}  // namespace
}  // namespace tsn

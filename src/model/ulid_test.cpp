#include <pellmora_agent/model/ulid.hpp>

#include <gtest/gtest.h>

#include <set>

namespace pellmora_agent {
namespace {

TEST(Ulid, FormAndOrder) {
  const auto a = ulid::make(1);
  const auto b = ulid::make(2);
  ASSERT_EQ(a.size(), 26u);
  EXPECT_EQ(a.substr(0, 10), "0000000001");
  EXPECT_LT(a, b);  // the time prefix orders them
  EXPECT_EQ(a.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos);
  std::set<std::string> many;
  for (int i = 0; i < 1000; ++i) many.insert(ulid::make(5));
  EXPECT_EQ(many.size(), 1000u);  // the random part tells items of one millisecond apart
}

}  // namespace
}  // namespace pellmora_agent

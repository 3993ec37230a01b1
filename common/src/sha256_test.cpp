#include <pellmora/sha256.hpp>

#include <gtest/gtest.h>

namespace pellmora {
namespace {

TEST(Sha256, KnownDigestsWholeAndStreamed) {
  EXPECT_EQ(to_hex(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(to_hex(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(h.finish(), sha256("abc"));
}

}  // namespace
}  // namespace pellmora

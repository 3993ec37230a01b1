#include <pellmora/unique_fd.hpp>

#include <fcntl.h>

#include <cerrno>

#include <gtest/gtest.h>

namespace pellmora {
namespace {

bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

int open_null() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

TEST(UniqueFd, ClosesWhenItsOwnerGoes) {
  int raw = -1;
  {
    UniqueFd fd(open_null());
    raw = fd.get();
    ASSERT_TRUE(fd.valid());
    EXPECT_TRUE(is_open(raw));
  }
  EXPECT_FALSE(is_open(raw));
}

TEST(UniqueFd, MovesHandOnOwnership) {
  UniqueFd a(open_null());
  const int raw = a.get();
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is what is tested
  EXPECT_EQ(b.get(), raw);

  UniqueFd c(open_null());
  const int replaced = c.get();
  c = std::move(b);  // the descriptor c held is closed, b's moves in
  EXPECT_FALSE(is_open(replaced));
  EXPECT_EQ(c.get(), raw);
  EXPECT_TRUE(is_open(raw));
}

TEST(UniqueFd, ReleaseResetAndClose) {
  UniqueFd fd(open_null());
  const int released = fd.release();
  EXPECT_FALSE(fd.valid());
  EXPECT_TRUE(is_open(released));  // no longer ours to close

  fd.reset(released);
  const int other = open_null();
  fd.reset(other);
  EXPECT_FALSE(is_open(released));
  EXPECT_EQ(fd.get(), other);

  EXPECT_EQ(fd.close(), 0);
  EXPECT_FALSE(is_open(other));
  EXPECT_EQ(fd.close(), 0);  // nothing held: nothing to fail
}

}  // namespace
}  // namespace pellmora

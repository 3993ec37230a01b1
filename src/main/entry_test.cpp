#include <gtest/gtest.h>
TEST(Entry, Builds) {}

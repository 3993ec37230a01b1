#include <pellmora_chrome/font.hpp>

#include <gtest/gtest.h>

namespace pellmora_chrome::font {
namespace {

TEST(Font, PickTakesTheFirstFamilyWhoseRegularFaceIsInstalled) {
  struct Case {
    const char* name;
    std::vector<std::string> names;
    std::optional<Choice> choice;
  };
  const std::vector<Case> cases{
      {"Tahoma without Segoe UI", {"Helvetica", " Tahoma", "BTahoma", " DejaVu Sans"}, Choice{1, 2}},
      {"a bold face alone selects nothing", {"BSegoe UI", " Tahoma"}, Choice{1, std::nullopt}},
      {"Cantarell without bold", {" Cantarell", " DejaVu Sans", "BDejaVu Sans"}, Choice{0, std::nullopt}},
      {"DejaVu Sans as Debian has it", {" sans", "B sans", " DejaVu Sans", "BDejaVu Sans"}, Choice{2, 3}},
      {"the first index of a repeated name", {" Liberation Sans", " Liberation Sans"}, Choice{0, std::nullopt}},
      {"names must match exactly", {"DejaVu Sans", " DejaVu Sans Mono", " dejavu sans"}, std::nullopt},
      {"nothing known", {" Comic Neue"}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(c.names), c.choice) << c.name;
}

}  // namespace
}  // namespace pellmora_chrome::font

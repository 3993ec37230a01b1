#include "curl_library.hpp"

#include <dlfcn.h>

#include <filesystem>

#include <gtest/gtest.h>

#include <pellmora/testing/files.hpp>

namespace pellmora_agent::client::curl_library {
namespace {

namespace fs = std::filesystem;

// An administrator who installs the library after the agent found it missing
// needs no restart: the next use loads it.
TEST(CurlLibrary, AFailedLoadNamesTheLibraryOnceAndTheNextUseTriesAgain) {
  const auto installed = get();
  ASSERT_TRUE(installed) << installed.error().render();
  Dl_info where{};
  ASSERT_NE(::dladdr(reinterpret_cast<void*>((*installed)->easy_init), &where), 0);

  pellmora::testing::TempDir dir;
  const fs::path library = dir / "libcurl.so.4";
  Loader loader(library.string());
  for (int attempt = 0; attempt < 2; ++attempt) {
    const auto missing = loader.get();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().chain().front(), "loading " + library.string());
    const std::string said = missing.error().render();
    EXPECT_NE(said.find("No such file"), std::string::npos) << said;
    // The loader's text names the file too: the library is named once.
    EXPECT_EQ(said.find("libcurl.so.4"), said.rfind("libcurl.so.4")) << said;
  }

  fs::create_symlink(where.dli_fname, library);
  const auto loaded = loader.get();
  ASSERT_TRUE(loaded) << loaded.error().render();
  EXPECT_EQ((*loaded)->easy_init, (*installed)->easy_init);
  // Loaded once: every later use gets the same table.
  fs::remove(library);
  const auto again = loader.get();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *loaded);
}

}  // namespace
}  // namespace pellmora_agent::client::curl_library

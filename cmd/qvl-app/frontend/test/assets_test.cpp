// The page's files arrive in the app byte for byte, with their content types.
#include "frontend/assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace qvl::frontend {
namespace {

// Binary mode keeps the bytes as they are on disk. A file that can't be opened reads as an empty
// string, so comparing it with a non-empty asset fails.
std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(QVL_PAGE_DIR) + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Assets, PageAndVendorFilesAreThereWithTheirTypes) {
  struct Case { const char* path; const char* type; };
  // "/app.js" carries a leading slash on purpose: it checks that the lookup strips it.
  for (auto c : {Case{"index.html", "text/html; charset=utf-8"}, Case{"/app.js", "text/javascript; charset=utf-8"},
                 Case{"style.css", "text/css; charset=utf-8"}, Case{"logo.svg", "image/svg+xml"},
                 Case{"vendor/three/build/three.module.js", "text/javascript; charset=utf-8"},
                 Case{"vendor/three/build/three.core.js", "text/javascript; charset=utf-8"},
                 Case{"vendor/three/addons/postprocessing/Pass.js", "text/javascript; charset=utf-8"},
                 Case{"vendor/fonts/geist-latin-wght-normal.woff2", "font/woff2"}}) {
    const Asset* a = FindAsset(c.path);
    // An assertion rather than an expectation, because the next lines dereference the pointer.
    ASSERT_NE(a, nullptr) << c.path;
    EXPECT_EQ(a->type, c.type) << c.path;
    EXPECT_FALSE(a->bytes.empty()) << c.path;
  }
  // The empty path, an unknown name, and development files that must stay out of the app.
  for (auto missing : {"", "nope.js", "test/page.test.mjs", "package.json", "assets.h", "node_modules/three/LICENSE"}) {
    EXPECT_EQ(FindAsset(missing), nullptr) << missing;
  }
}

TEST(Assets, BytesAreExactIncludingBinaryAndEscapes) {
  // The document holds quotes and backslash-free text; the font holds every byte value.
  EXPECT_EQ(FindAsset("index.html")->bytes, ReadSource("index.html"));
  // The font is embedded under a vendor path but comes from an npm package folder, so the two
  // names differ.
  EXPECT_EQ(FindAsset("vendor/fonts/geist-latin-wght-normal.woff2")->bytes,
            ReadSource("node_modules/@fontsource-variable/geist/files/geist-latin-wght-normal.woff2"));
  auto all = Assets();
  // Strictly less, so a path listed twice fails as well as one out of order.
  for (size_t i = 1; i < all.size(); ++i) EXPECT_LT(all[i - 1].path, all[i].path);
}

}  // namespace
}  // namespace qvl::frontend

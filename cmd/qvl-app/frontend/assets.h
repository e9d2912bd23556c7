// The desktop page's files, compiled into the app: each page path (as the page
// names it, without a leading "/", for example "index.html" or
// "vendor/three/build/three.module.js") with its bytes and its content type.
#pragma once

#include <span>
#include <string_view>

namespace qvl::frontend {

struct Asset {
  std::string_view path;
  std::string_view type;   // a Content-Type value, e.g. "text/javascript; charset=utf-8"
  std::string_view bytes;
};

// Every page file, sorted by path.
std::span<const Asset> Assets();

// The file at that path (leading slashes ignored), or nullptr.
const Asset* FindAsset(std::string_view path);

}  // namespace qvl::frontend

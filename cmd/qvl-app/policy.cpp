// The page's content policy and headers, and the window's size on a screen.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <fmt/format.h>

#include "app.h"

#include "frontend/assets.h"

namespace qvl::app {

// PageFile is filled with the bytes first and then the type, the reverse of their order in Asset.
std::optional<PageFile> pageFile(std::string_view path) {
  const auto* f = frontend::FindAsset(path);
  if (!f) return std::nullopt;
  return PageFile{f->bytes, f->type};
}

Result<std::string> contentSecurityPolicy(std::string_view html) {
  // The opening tag is matched literally, so another attribute or different spacing in index.html
  // makes this fail.
  constexpr std::string_view open = "<script type=\"importmap\">", close = "</script>";
  const size_t a = html.find(open);
  if (a == std::string_view::npos) return Fail("index.html: no import map");
  const size_t from = a + open.size();
  const size_t b = html.find(close, from);
  if (b == std::string_view::npos) return Fail("index.html: no import map");
  // The browser hashes the text between the tags exactly, white space included, so nothing may be
  // trimmed here or the import map would be blocked.
  const std::string_view map = html.substr(from, b - from);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(map.data()), map.size(), digest);
  // Base64 turns 32 digest bytes into 4 * 11 = 44 characters, and EVP_EncodeBlock adds a zero
  // byte, hence 45.
  unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
  // Everything starts as forbidden and only the app's own files are let back in. The self-test
  // relies on connect-src 'none': it expects the page's fetch to be reported under that directive.
  return "default-src 'none'; script-src 'self' 'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'; " +
         "style-src 'self'; font-src 'self'; img-src 'self'; " +
         "connect-src 'none'; media-src 'none'; object-src 'none'; frame-src 'none'; child-src 'none'; "
         "worker-src 'none'; " +
         "manifest-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// With nosniff the browser won't guess types, so scripts load only if the asset's content type is
// right.
std::vector<std::pair<std::string, std::string>> pageHeaders(const std::string& csp) {
  return {{"X-Content-Type-Options", "nosniff"},
          {"Referrer-Policy", "no-referrer"},
          {"Cache-Control", "no-store"},
          {"Content-Security-Policy", csp}};
}

// No value means the window keeps its size: the screen is unknown, or 1440x900 fits with the
// margins. A 1366x768 screen gives 1318x648. An 800x600 screen gives the minimum, 960x600, which
// is wider than the screen.
std::optional<WindowSize> fitSize(int w, int h) {
  if (w < 1 || h < 1) return std::nullopt;
  if (w - 48 >= 1440 && h - 120 >= 900) return std::nullopt;
  return WindowSize{std::max(std::min(w - 48, 1440), 960), std::max(std::min(h - 120, 900), 600)};
}

void fitScreen(Shell& shell) {
  const auto screens = shell.Screens();
  if (screens.empty()) return;
  // The first screen stands in when none is marked current.
  Screen s = screens.front();
  for (const auto& c : screens)
    if (c.current) {
      s = c;
      break;
    }
  const auto size = fitSize(s.width, s.height);
  // A logged window of 0x0 means that the size was left alone.
  StartLog(fmt::format("screen {}x{}: window {}x{}", s.width, s.height, size ? size->width : 0,
                       size ? size->height : 0));
  if (size) shell.Resize(size->width, size->height);
}

}  // namespace qvl::app

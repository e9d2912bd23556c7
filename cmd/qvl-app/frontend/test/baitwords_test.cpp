// Every word the service sends about a decoy (its name, its kind, its line of
// description) is held by each language's catalog, so that no page shows a
// decoy in English in another language.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "appapi/appapi.h"
#include "baits/catalog.h"

namespace qvl::frontend {
namespace {

std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(QVL_PAGE_DIR) + "/" + rel, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::set<std::string> DecoyWords() {
  std::set<std::string> words;
  auto add = [&](const std::string& w) {
    if (!w.empty()) words.insert(w);
  };
  // The catalog's decoys, and the ones older installs planted under IDs the
  // catalog no longer offers.
  std::vector<std::pair<std::string, std::string>> ids;
  for (const auto& spec : baits::Catalog()) {
    ids.push_back({spec.ID, spec.Name});
    add(spec.Name);
    add(spec.Category);
    add(spec.Description);
    add(spec.Caveat);
  }
  for (const char* id : {"ssh-backup", "client-code", "desktop-passwords", "custom-1"}) ids.push_back({id, ""});
  for (const auto& [id, name] : ids) {
    const appapi::BaitDisplay d = appapi::baitInfo(id, name);
    add(d.Label);
    add(d.Category);
    add(d.Blurb);
  }
  return words;
}

TEST(DecoyWords, EveryLanguageHoldsThem) {
  const std::set<std::string> words = DecoyWords();
  ASSERT_GT(words.size(), 40u);
  for (const char* lang : {"es", "pt-BR", "fr", "de"}) {
    const std::string text = ReadSource(std::string("js/i18n/") + lang + ".js");
    ASSERT_FALSE(text.empty()) << lang;
    // Keys are written as JSON strings. The catalog screen names the kinds
    // with words of the page's own ("cat." keys), and the custom kind as
    // "your own file".
    const auto held = [&](const std::string& key) { return text.find(nlohmann::json(key).dump() + ":") != std::string::npos; };
    const std::vector<std::string>& kinds = appapi::categoryOrder();
    for (const auto& w : words) {
      if (w == "Custom") continue;
      const bool kind = std::find(kinds.begin(), kinds.end(), w) != kinds.end();
      EXPECT_TRUE(held("svc:" + w) || (kind && held("cat." + w))) << lang << " has no words for \"" << w << "\"";
    }
  }
}

}  // namespace
}  // namespace qvl::frontend

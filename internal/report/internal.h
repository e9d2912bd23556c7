// What only the report package's files and tests share: the records the
// page is laid out from.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"

namespace qvl::report::detail {

struct cell {
  std::string Text;
  std::string Class;  // "time", "cmd", "tag", "path" or ""
};

struct line {
  std::vector<cell> Cells;
  std::string Label;  // the program section's label column
};

struct section {
  std::string Key;
  std::string Title;
  std::vector<line> Lines;
};

struct reportView {
  std::string ID;
  std::string Anchor;  // "r-" + the ID with anything but letters, digits and "-" as "_"
  std::string Program;
  std::string Title;
  std::string When;
  std::string Tone;  // "bad", "warn", "good" or ""
  std::string Headline;
  std::vector<line> Summary;
  std::string StepsTitle;
  std::vector<line> Steps;
  std::vector<section> Sections;
};

struct pageView {
  std::string Title;
  bool Index = false;
  std::vector<reportView> Reports;
  std::string Where;
  std::string Generated;
};

reportView view(const alerts::Alert& a);
std::vector<line> lines(std::string_view key, const std::vector<std::string>& texts);
std::string classOf(std::string_view key, size_t pos, std::string_view text);
bool looksLikePath(std::string_view text);
std::string anchor(std::string_view id);
std::string render(const pageView& p);
// "Mon Jan 2 2006, 15:04", with ":05" when `seconds`, in local time.
std::string stamp(const Time& t, bool seconds);
// Text made safe inside HTML elements and quoted attributes.
std::string esc(std::string_view s);

}  // namespace qvl::report::detail

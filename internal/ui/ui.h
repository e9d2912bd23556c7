// The command line's presentation: the theme's text styles, the banner, hints,
// aligned key/value and command lists, the failure line, a plain step runner
// and a yes/no question. Colour and bold only reach a terminal: piped output
// is plain text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"

namespace qvl::ui {

namespace hooks {
// Whether standard output / standard error is a terminal; tests replace them.
inline std::function<bool()> StdoutIsTerminal;
inline std::function<bool()> StderrIsTerminal;
}  // namespace hooks

// Standard output is a terminal.
bool IsTTY();
// The text width: the terminal's width, at most 100 columns; 80 when unknown.
int Width();
// Terminal cells the text takes (escape sequences count nothing).
int DisplayWidth(std::string_view text);
// The time left until `t` from `now`, in words: "ended", "%dm left", "%dh
// left" or "%d days left".
std::string Until(const Time& t, const Time& now);

// One role of the theme: bold and/or a colour that adapts to the terminal's
// background (light / dark value as "#RRGGBB"; empty for the ink colour).
struct Style {
  bool bold = false;
  const char* light = "";
  const char* dark = "";
  // The text in this style when standard output is a terminal, else as is.
  std::string Render(std::string_view text) const;
  // The same, decided by `on` (for standard error).
  std::string RenderIf(bool on, std::string_view text) const;
};

extern const Style Title;
extern const Style Text;
extern const Style Heading;
extern const Style Muted;
extern const Style Faint;
extern const Style Good;
extern const Style Bad;
extern const Style Warning;
extern const Style Info;
extern const Style Command;
extern const Style Border;

// Two rows: " ", a row of the logo, three blanks, then "Quorvel" (first row) or
// the subtitle in the muted style (second row). The logo is drawn with "▄",
// "▀" and "█" only.
std::string Banner(std::string_view subtitle);
// The label and a blank in the muted style, then the command in the command
// style.
std::string Hint(std::string_view label, std::string_view command);
// On standard error: a line feed, then "✗ " bold in the bad colour and the
// error's text.
void Fail(const Error& err);
// Aligned lines: each key muted and padded to the widest key, two blanks, the
// value; joined by line feeds, none at the end.
std::string KV(const std::vector<std::pair<std::string, std::string>>& pairs);
// Aligned lines: each command in the command style padded to the widest, three
// blanks, the description muted; no line feed at the end.
std::string Cmd(const std::vector<std::pair<std::string, std::string>>& pairs);
// The text wrapped at width-2, with a bold "!" in the warning style and a
// blank before the first line, two blanks before each later line.
std::string Callout(std::string_view text, int width);

// One step of a run: its name, the work (a detail text on success), and
// whether a failure lets the run go on.
struct Step {
  std::string Name;
  std::function<Result<std::string>()> Run;
  bool Soft = false;
};
// Runs the steps in order, one line each on standard output: the name and its
// result. A soft failure is reported and passed; the first other failure ends
// the run with "<name>: <cause>".
Status RunSteps(std::string_view title, const std::vector<Step>& steps);

// A yes/no question on the terminal: the title, the description, and the two
// answers with the preselected one named. True for yes; nullopt when it ended
// without an answer (end of input).
struct Question {
  std::string Title;
  std::string Description;
  std::string Affirmative = "Yes";
  std::string Negative = "No";
  bool DefaultYes = true;
};
std::optional<bool> Confirm(const Question& q);

}  // namespace qvl::ui

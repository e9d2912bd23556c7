// The command line's presentation: the theme's text styles, the banner, hints,
// aligned key/value and command lists, the failure line, a plain step runner
// and a yes/no question. Colour and bold only reach a terminal: piped output
// is plain text.
#pragma once

#include <signal.h>

#include <functional>
#include <initializer_list>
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
// The terminal's columns as the system reports them (0 when unknown).
inline std::function<int()> TerminalColumns;
// What this platform has, as the setup and the status screen show it; unset
// means: VirOzurav when /usr/sbin/scutil exists, no ransomware undo (the
// command line sets this from undo's own check), neither trap.
inline std::function<bool()> ShieldSupported;
inline std::function<bool()> UndoSupported;
inline std::function<std::pair<bool, bool>()> TrapsSupported;  // clipboard trap, miner trap
}  // namespace hooks

// How many colours the terminal shows, as its environment tells: NO_COLOR or
// TERM=dumb none (bold stays), COLORTERM=truecolor (or a terminal known for
// it) 24-bit, a TERM with 256 colours (and Apple's Terminal, which has no
// 24-bit colour) 256, any other terminal the 16 of its own theme.
enum class ColorProfile { None, ANSI16, ANSI256, TrueColor };
// The terminal's background. Unknown when it neither answers the query nor
// says so in COLORFGBG: the colours are then the light-background ones (they
// read on black too) and body text keeps the terminal's own colour.
enum class Background { Unknown, Dark, Light };
namespace hooks {
// Unset: decided once from the environment and the terminal's answer.
inline std::function<ColorProfile()> Profile;
inline std::function<Background()> TerminalBackground;
}  // namespace hooks
ColorProfile Profile();
Background TerminalBackground();
// The profile of a terminal with these variables (empty: unset).
ColorProfile ProfileFromEnv(std::string_view noColor, std::string_view term, std::string_view colorTerm,
                            std::string_view termProgram);
// The background named by COLORFGBG ("fg;bg" or "fg;x;bg"), Unknown when it
// names none.
Background BackgroundFromColorFGBG(std::string_view value);
// The background named by a terminal's answer to OSC 11 ("rgb:RRRR/GGGG/BBBB"),
// by its luminance; Unknown without one.
Background BackgroundFromOSC11(std::string_view reply);
// The escape parameters of a "#RRGGBB" colour as foreground (`base` 38) or
// background (48) in the profile; empty for None or an invalid colour.
std::string ColorCode(std::string_view hex, int base, ColorProfile p);

// Standard output is a terminal.
bool IsTTY();
// The text width: the terminal's width, at most 100 columns; 80 when unknown.
int Width();
// Terminal cells the text takes (escape sequences count nothing).
int DisplayWidth(std::string_view text);
// The time left until `t` from `now`, in words: "ended", "%dm left", "%dh
// left" or "%d days left".
std::string Until(const Time& t, const Time& now);

// A colour that adapts to the terminal's background: the light value on a
// light background, the dark one on a dark background ("#RRGGBB"; empty for
// the terminal's own colour). A fixed colour has both values equal. `unknown`
// is used when the background is not known (nullptr: the light value).
struct Color {
  const char* light = "";
  const char* dark = "";
  const char* unknown = nullptr;
  const char* For(Background b) const {
    if (b == Background::Dark) return dark;
    return b == Background::Unknown && unknown ? unknown : light;
  }
};

inline constexpr Color ColorText{"#111827", "#E5E9F0", ""};
inline constexpr Color ColorMuted{"#5B6472", "#9AA3B2"};
inline constexpr Color ColorDim{"#9CA3AF", "#5C6370"};
inline constexpr Color ColorOK{"#1E8A4C", "#7BD88F"};
inline constexpr Color ColorBad{"#C4314B", "#FF6B85"};
inline constexpr Color ColorWarn{"#B26B00", "#FFC66D"};
inline constexpr Color ColorInfo{"#1F6FB2", "#7CC4FF"};
inline constexpr Color ColorBorder{"#D1D5DB", "#3B4252"};
inline constexpr Color ColorTrack{"#E5E7EB", "#2A303B"};
inline constexpr Color ColorOnOK{"#FFFFFF", "#0B1F12"};

// One role of the theme: bold, a foreground and a background colour.
struct Style {
  bool bold = false;
  const char* light = "";
  const char* dark = "";
  Color bg{};
  const char* unknown = nullptr;  // as Color's
  // The text in this style when standard output is a terminal, else as is.
  std::string Render(std::string_view text) const;
  // The same, decided by `on` (for standard error).
  std::string RenderIf(bool on, std::string_view text) const;
  // The same style made bold.
  constexpr Style Bold() const {
    Style s = *this;
    s.bold = true;
    return s;
  }
  // The same style on a background colour.
  constexpr Style On(Color c) const {
    Style s = *this;
    s.bg = c;
    return s;
  }
  static constexpr Style Of(Color c, bool bold = false) { return Style{bold, c.light, c.dark, {}, c.unknown}; }
};

inline constexpr Style StyleTitle = Style::Of(ColorText, true);
inline constexpr Style StyleText = Style::Of(ColorText);
inline constexpr Style StyleMuted = Style::Of(ColorMuted);
inline constexpr Style StyleDim = Style::Of(ColorDim);
inline constexpr Style StyleOK = Style::Of(ColorOK);
inline constexpr Style StyleBad = Style::Of(ColorBad);
inline constexpr Style StyleWarn = Style::Of(ColorWarn);
inline constexpr Style StyleInfo = Style::Of(ColorInfo);
// Things to type (commands in hints and lists).
inline constexpr Style StyleAccent = Style::Of(ColorOK, true);
// Section titles; looks like StyleAccent.
inline constexpr Style StyleHeading = Style::Of(ColorOK, true);

// The names the commands have used for the same roles.
inline constexpr const Style& Title = StyleTitle;
inline constexpr const Style& Text = StyleText;
inline constexpr const Style& Heading = StyleHeading;
inline constexpr const Style& Muted = StyleMuted;
inline constexpr const Style& Faint = StyleDim;
inline constexpr const Style& Good = StyleOK;
inline constexpr const Style& Bad = StyleBad;
inline constexpr const Style& Warning = StyleWarn;
inline constexpr const Style& Info = StyleInfo;
inline constexpr const Style& Command = StyleAccent;
inline constexpr Style Border = Style::Of(ColorBorder);

// A framed block: the border drawn in its colour around the content, with
// `padX` blank columns inside each side. `width` is the whole block's width,
// border included (0: as wide as the content needs); content lines are
// word-wrapped to fit and padded.
enum class BorderKind { Rounded, Thick };
struct BoxStyle {
  BorderKind border = BorderKind::Rounded;
  Color color = ColorBorder;
  int padX = 2;
  int width = 0;
  int padY = 0;  // blank lines inside, above and below
  std::string Render(std::string_view content) const;
};
// Rounded, ColorBorder, two columns of padding.
inline constexpr BoxStyle StyleBox{};

// Blocks side by side, aligned at their tops, `gap` blanks apart; shorter
// blocks are filled with blank lines of their width.
std::string JoinHorizontal(const std::vector<std::string>& blocks, int gap);
// The text word-wrapped to `width` cells (a longer word is broken), each line
// after `pad` blanks and filled with blanks to `width` + `pad` cells.
std::string WrapBlock(std::string_view text, int pad, int total);
// The lines of the text word-wrapped to `width` cells, unpadded.
std::vector<std::string> WrapLines(std::string_view text, int width);
// The text padded with blanks on the right to `width` cells.
std::string PadRight(std::string_view text, int width);

// The two rows of the logo, each character in its colour of the gradient.
std::vector<std::string> Logo();
// The badge of a tier: " INFO ", " SUSPICIOUS ", " CRITICAL " in fixed
// colours, bold; any other tier upper-cased, bold, without colours.
std::string TierBadge(std::string_view tier);
// "suspicious" (warn), bold "critical", else "info".
std::string TierWord(std::string_view tier);
// "●" in the tier's colour.
std::string TierDot(std::string_view tier);
// "✓" in the good colour or "✗" in the bad one, a blank and the text.
std::string Check(bool ok, std::string_view text);
// A bar of `width` cells, done of total filled; empty for total or width of
// 0 or less.
std::string Bar(int done, int total, int width);
// How long ago `t` was, in words ("never", "just now", "%dm ago", "%dh ago",
// "%dd ago").
std::string Ago(const Time& t, const Time& now);
std::string Ago(const Time& t);
std::string Until(const Time& t);
// English three-letter names: month 1 is "Jan"; weekday 0 is "Sun".
std::string_view MonthAbbr(int month);
std::string_view DayAbbr(int weekday);
// The text unchanged when it fits in `width` cells (or width < 2); else cut
// with a final "…" to fit. Escape sequences stay whole.
std::string Truncate(std::string_view text, int width);

// Two rows: " ", a row of the logo, three blanks, then "Quorvel" (first row) or
// the subtitle in the muted style (second row); no line break at the end.
std::string Banner(std::string_view subtitle);
// The label and a blank in the muted style, then the command in the command
// style.
std::string Hint(std::string_view label, std::string_view command);
// On standard error: a line feed, then "✗ " bold in the bad colour and the
// error's text.
void Fail(const Error& err);
// Aligned lines: each key muted and padded to the widest key, two blanks, the
// value; joined by line feeds, none at the end. With a width, a value too
// long for it wraps, its later lines under its first.
std::string KV(const std::vector<std::pair<std::string, std::string>>& pairs, int width = 0);
// Aligned lines: each command in the command style padded to the widest, three
// blanks, the description muted; no line feed at the end.
std::string Cmd(const std::vector<std::pair<std::string, std::string>>& pairs);
// The text wrapped at width-2, with a bold "!" in the warning style and a
// blank before the first line, two blanks before each later line.
std::string Callout(std::string_view text, int width);

// Notes the given signals while it lives (Ctrl+C, a closed terminal, a polite
// kill): a handler can do no more than note one, so the work in hand asks
// Noted() between its safe points and stops there. One at a time in a
// process; each starts un-noted and puts the old handlers back at its end.
class SignalNote {
 public:
  explicit SignalNote(std::initializer_list<int> signals);
  ~SignalNote();
  SignalNote(const SignalNote&) = delete;
  SignalNote& operator=(const SignalNote&) = delete;
  static bool Noted();

 private:
  std::vector<std::pair<int, struct sigaction>> old_;
};

// One step of a run: its name, the work (a detail text on success), and
// whether a failure lets the run go on.
struct Step {
  std::string Name;
  std::function<Result<std::string>()> Run;
  bool Soft = false;
  // Asks a running step to end early, leaving nothing half done (a download
  // dropped, say); its Run then returns at once. Steps without it finish
  // when ctrl+c is pressed.
  std::function<void()> Stop;
};
// Runs the steps in order, one at a time. On a terminal: a live panel under
// the title (a bar with a count, a spinner on the running step, a mark and
// the result on each finished one) whose last frame stays on screen.
// Otherwise one plain line per step. Ctrl+C (the key, or SIGINT) lets the
// running step finish, or stops it when it can be (Stop), starts no other
// and ends the run with "cancelled". A
// soft failure is shown and passed; the first other failure ends the run
// with "<name>: <cause>". No steps: nothing.
Status RunSteps(std::string_view title, const std::vector<Step>& steps);

// A yes/no question on the terminal, asked as a form in the form theme: the
// title, the description, and two buttons, the preselected one focused. True
// for yes; nullopt when it ended without an answer (the person quit, or there
// is no terminal to read keys from).
struct Question {
  std::string Title;
  std::string Description;
  std::string Affirmative = "Yes";
  std::string Negative = "No";
  bool DefaultYes = true;
};
std::optional<bool> Confirm(const Question& q);

}  // namespace qvl::ui

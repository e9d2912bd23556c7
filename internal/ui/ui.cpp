/*
 * Turns text, times and statuses into styled and laid-out strings for the terminal. Styling goes
 * through Style::RenderIf, which takes the background from TerminalBackground and has ColorCode
 * turn each hex colour into what the colour profile allows. Layout functions measure with
 * DisplayWidth, which passes over escape sequences, so text may be styled before it is padded,
 * wrapped or boxed. Without hooks, the profile and the background are worked out on first use and
 * kept for the life of the process.
 */
#include "ui/ui.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/hooks.h"
#include "base/text.h"

namespace qvl::ui {

bool IsTTY() { return hooks::StdoutIsTerminal ? hooks::StdoutIsTerminal() : isatty(1) == 1; }

static bool StderrTTY() { return hooks::StderrIsTerminal ? hooks::StderrIsTerminal() : isatty(2) == 1; }

// Between 1 and 100 columns: a 132-column terminal counts as 100, and an unknown size, as when
// stdout is a pipe, counts as 80.
int Width() {
  int cols = 0;
  if (hooks::TerminalColumns) {
    cols = hooks::TerminalColumns();
  } else if (winsize ws{}; IsTTY() && ioctl(1, TIOCGWINSZ, &ws) == 0) {
    cols = ws.ws_col;
  }
  if (cols <= 0) return 80;
  return cols > 100 ? 100 : cols;
}

// Counts columns, not bytes: "\x1b[1mab\x1b[0m" is 2 wide, a wide East Asian character 2, a
// combining mark 0. A sequence cut short runs to the end of the text and adds nothing.
int DisplayWidth(std::string_view text) {
  int w = 0;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      i += 2;
      while (i < text.size() && !(text[i] >= '@' && text[i] <= '~')) ++i;
      ++i;
      continue;
    }
    Rune r = DecodeRune(text.substr(i));
    const int cw = utf8proc_charwidth(static_cast<utf8proc_int32_t>(r.r));
    w += cw > 0 ? cw : 0;
    // At least one byte forward, so the loop ends whatever the decoder returns.
    i += r.width > 0 ? r.width : 1;
  }
  return w;
}

std::string Until(const Time& t, const Time& now) {
  using namespace std::chrono;
  const auto d = t.Sub(now);
  if (d <= nanoseconds::zero()) return "ended";
  const auto hours = duration_cast<std::chrono::hours>(d).count();
  // Rounded to the nearest day: 50 hours give "2 days left", 61 give "3 days left".
  if (d > std::chrono::hours(48)) return std::to_string((hours + 12) / 24) + " days left";
  if (d > std::chrono::hours(1)) return std::to_string(hours) + "h left";
  // Counts the minute under way, so the last 30 seconds read "1m left" and not "0m left".
  return std::to_string(duration_cast<minutes>(d).count() + 1) + "m left";
}

ColorProfile ProfileFromEnv(std::string_view noColor, std::string_view term, std::string_view colorTerm,
                            std::string_view termProgram) {
  // The order of these tests decides. Any non-empty NO_COLOR turns colour off, even "0", and wins
  // over a terminal that claims true colour.
  if (!noColor.empty() || term == "dumb") return ColorProfile::None;
  if (colorTerm == "truecolor" || colorTerm == "24bit") return ColorProfile::TrueColor;
  // Apple's Terminal calls itself xterm-256color and shows no 24-bit colour.
  if (termProgram == "Apple_Terminal") return ColorProfile::ANSI256;
  for (std::string_view t : {"alacritty", "contour", "foot", "rio", "wezterm", "xterm-ghostty", "xterm-kitty"})
    if (term == t) return ColorProfile::TrueColor;
  if (term.ends_with("-direct")) return ColorProfile::TrueColor;
  if (termProgram == "iTerm.app" || termProgram == "WezTerm" || termProgram == "vscode") return ColorProfile::TrueColor;
  if (term.find("256color") != std::string_view::npos) return ColorProfile::ANSI256;
  // An unknown or empty TERM still gets the 16 basic colours.
  return ColorProfile::ANSI16;
}

static std::string_view Env(const char* name) {
  const char* v = getenv(name);
  // A variable that isn't set reads as empty, since a string_view must not be made from a null
  // pointer.
  return v ? v : "";
}

ColorProfile Profile() {
  if (hooks::Profile) return hooks::Profile();
  // Read once, so changing the environment later has no effect; a hook is asked on every call.
  static const ColorProfile p = ProfileFromEnv(Env("NO_COLOR"), Env("TERM"), Env("COLORTERM"), Env("TERM_PROGRAM"));
  return p;
}

Background BackgroundFromColorFGBG(std::string_view v) {
  // "fg;bg", or "fg;default;bg" from some terminals: the last field counts.
  const auto semi = v.rfind(';');
  if (semi == std::string_view::npos) return Background::Unknown;
  const std::string_view bg = v.substr(semi + 1);
  // Two digits at most, so stoi cannot overflow. A last field such as "default" is no number and
  // tells nothing.
  if (bg.empty() || bg.size() > 2 || !std::all_of(bg.begin(), bg.end(), ::isdigit)) return Background::Unknown;
  const int n = std::stoi(std::string(bg));
  // The dark ones of the 16: black, the six dim colours and bright black.
  if (n <= 6 || n == 8) return Background::Dark;
  return n <= 15 ? Background::Light : Background::Unknown;
}

// One to four hex digits a channel.
Background BackgroundFromOSC11(std::string_view reply) {
  const auto at = reply.find("rgb:");
  if (at == std::string_view::npos) return Background::Unknown;
  std::string_view rest = reply.substr(at + 4);
  double ch[3];
  for (int i = 0; i < 3; ++i) {
    size_t n = 0;
    while (n < rest.size() && n < 4 && std::isxdigit(static_cast<unsigned char>(rest[n]))) ++n;
    if (n == 0) return Background::Unknown;
    // Each channel is scaled by the largest value its own digits can hold, 255 for two and 65535
    // for four, so "ff" and "ffff" both come to 1.
    const double max = static_cast<double>((1u << (4 * n)) - 1);
    ch[i] = static_cast<double>(std::stoul(std::string(rest.substr(0, n)), nullptr, 16)) / max;
    rest.remove_prefix(n);
    if (i < 2) {
      if (rest.empty() || rest[0] != '/') return Background::Unknown;
      rest.remove_prefix(1);
    }
  }
  // Weighted by how bright the eye finds each channel. For 1e1e/1e1e/2e2e the sum is about 0.12,
  // so dark.
  return 0.299 * ch[0] + 0.587 * ch[1] + 0.114 * ch[2] < 0.5 ? Background::Dark : Background::Light;
}

namespace {

// Asks the terminal for its background colour. The question is followed by a
// request every terminal answers (device attributes), so one that doesn't
// know the first costs no waiting: reading stops at that answer, or after a
// short time on a terminal that answers neither. Only the foreground job
// asks, so a job in the background is never stopped by the terminal.
Background QueryTerminal() {
  const int fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Background::Unknown;
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  if (tcgetpgrp(fd) != getpgrp()) return Background::Unknown;
  termios old{};
  if (tcgetattr(fd, &old) != 0) return Background::Unknown;
  termios raw = old;
  // The answer comes without a line break, so line mode would hold it back, and echo would print
  // it on the screen.
  raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // Reads return at once with what is there; the waiting is left to poll, which has the deadline.
  raw.c_cc[VMIN] = 0;
  raw.c_cc[VTIME] = 0;
  if (tcsetattr(fd, TCSANOW, &raw) != 0) return Background::Unknown;
  constexpr std::string_view kAsk = "\x1b]11;?\x1b\\\x1b[c";
  std::string reply;
  if (write(fd, kAsk.data(), kAsk.size()) == static_cast<ssize_t>(kAsk.size())) {
    // One deadline for the whole exchange, so an answer that trickles in cannot stretch the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[128];
      const ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) break;
      // The answers may come in pieces, so the end is looked for in all that was read so far.
      reply.append(buf, static_cast<size_t>(n));
      // The device attributes answer: ESC [ ? … c
      if (const auto da = reply.find("\x1b[?"); da != std::string::npos && reply.find('c', da) != std::string::npos)
        break;
      if (reply.size() > 4096) break;
    }
  }
  // Every way out of the loop above leads here, so the old mode is put back after a timeout too.
  tcsetattr(fd, TCSANOW, &old);
  return BackgroundFromOSC11(reply);
}

}  // namespace

Background TerminalBackground() {
  if (hooks::TerminalBackground) return hooks::TerminalBackground();
  // Found once: the first call may wait for the terminal, later ones return the stored answer. The
  // terminal's own word comes before the environment's.
  static const Background b = [] {
    // Asked only when colour reaches a terminal at all.
    if (IsTTY() && isatty(0) == 1 && Profile() != ColorProfile::None)
      if (Background q = QueryTerminal(); q != Background::Unknown) return q;
    if (Background e = BackgroundFromColorFGBG(Env("COLORFGBG")); e != Background::Unknown) return e;
    // The Linux console is always dark.
    if (Env("TERM") == "linux") return Background::Dark;
    return Background::Unknown;
  }();
  return b;
}

namespace {

struct RGB {
  int r = 0, g = 0, b = 0;
};

std::optional<RGB> ParseHex(std::string_view hex) {
  if (hex.size() != 7 || hex[0] != '#') return std::nullopt;
  // Checked by hand because stoul would also accept blanks, a sign or a leading "0x". Only the
  // full form passes: "#3B82F6" gives 59, 130, 246, while "#fff" gives nothing.
  for (char c : hex.substr(1))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
  const unsigned v = static_cast<unsigned>(std::stoul(std::string(hex.substr(1)), nullptr, 16));
  return RGB{static_cast<int>((v >> 16) & 0xff), static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)};
}

// The nearest of xterm's 256 colours: the 6×6×6 cube or the grey ramp.
int To256(RGB c) {
  static constexpr int kLevels[] = {0, 95, 135, 175, 215, 255};
  // Picks the nearest of the uneven levels: the first two cuts lie halfway between 0, 95 and 135,
  // and from there the levels are 40 apart. So 154 goes to 135 and 155 to 175.
  auto level = [](int v) { return v < 48 ? 0 : v < 115 ? 1 : (v - 35) / 40; };
  const int r = level(c.r), g = level(c.g), b = level(c.b);
  auto dist = [&](int x, int y, int z) {
    return (c.r - x) * (c.r - x) + (c.g - y) * (c.g - y) + (c.b - z) * (c.b - z);
  };
  // For #D7263D the levels are 4, 0 and 1, which makes 16 + 144 + 0 + 1 = 161.
  const int cube = 16 + 36 * r + 6 * g + b;
  const int dc = dist(kLevels[r], kLevels[g], kLevels[b]);
  const int avg = (c.r + c.g + c.b) / 3;
  const int gi = avg > 238 ? 23 : avg < 8 ? 0 : (avg - 8) / 10;
  const int gv = 8 + 10 * gi;
  // The grey wins only if it is strictly nearer. #808080 is 128 in each channel, which the ramp
  // has exactly, so it becomes 244; pure white stays in the cube as 231.
  return dist(gv, gv, gv) < dc ? 232 + gi : cube;
}

// One of the 16 colours of the terminal's own theme, by hue and lightness, so
// that a green stays green however far its shade is from the theme's.
int To16(RGB c) {
  const int mx = std::max({c.r, c.g, c.b}), mn = std::min({c.r, c.g, c.b});
  const double light = (mx + mn) / 510.0;
  // With so little between the strongest and weakest channel the hue means nothing, so lightness
  // alone picks black, dark grey, light grey or white.
  if (mx - mn < 32) return light < 0.15 ? 0 : light < 0.7 ? 8 : light < 0.88 ? 7 : 15;
  double h;
  const double d = mx - mn;
  // The 6 keeps the hue from going negative: #D7263D gives about 352 degrees, which counts as red.
  if (mx == c.r) h = 60 * std::fmod((c.g - c.b) / d + 6, 6.0);
  else if (mx == c.g) h = 60 * ((c.b - c.r) / d + 2);
  else h = 60 * ((c.r - c.g) / d + 4);
  int base;
  if (h < 30 || h >= 330) base = 1;        // red
  else if (h < 90) base = 3;               // yellow
  else if (h < 150) base = 2;              // green
  else if (h < 210) base = 6;              // cyan
  else if (h < 270) base = 4;              // blue
  else base = 5;                           // magenta
  // #9BF0AA has a hue near 131 and a lightness of about 0.77, so it becomes bright green, 10.
  return light > 0.6 ? base + 8 : base;
}

}  // namespace

// The base is 38 for the text and 48 for its background: "#3B82F6" with 38 in true colour gives
// "38;2;59;130;246". A malformed colour gives an empty string, as does a profile without colour.
std::string ColorCode(std::string_view hex, int base, ColorProfile p) {
  const auto c = ParseHex(hex);
  if (!c || p == ColorProfile::None) return "";
  switch (p) {
    case ColorProfile::TrueColor: return fmt::format("{};2;{};{};{}", base, c->r, c->g, c->b);
    case ColorProfile::ANSI256: return fmt::format("{};5;{}", base, To256(*c));
    default: {
      const int n = To16(*c);
      // 30–37 / 40–47, the bright ones 90–97 / 100–107.
      return std::to_string((n < 8 ? base - 8 : base + 52) + n % 8);
    }
  }
}

static void AddColor(std::string& codes, const char* hex, int base) {
  if (!hex) return;
  const std::string c = ColorCode(hex, base, Profile());
  if (c.empty()) return;
  if (!codes.empty()) codes += ';';
  codes += c;
}

std::string Style::RenderIf(bool on, std::string_view text) const {
  // Empty text stays empty, so no bare escape sequences are left in the output.
  if (!on || text.empty()) return std::string(text);
  std::string codes;
  if (bold) codes = "1";
  const Background b = TerminalBackground();
  AddColor(codes, Color{light, dark, unknown}.For(b), 38);
  AddColor(codes, bg.For(b), 48);
  if (codes.empty()) return std::string(text);
  // A styled piece inside ends with a reset: this style starts again after
  // it, so the rest of the text keeps its look.
  const std::string open = fmt::format("\x1b[{}m", codes);
  std::string out = open;
  constexpr std::string_view kReset = "\x1b[0m";
  size_t from = 0;
  for (size_t at; (at = text.find(kReset, from)) != std::string_view::npos; from = at + kReset.size()) {
    out.append(text.substr(from, at + kReset.size() - from));
    // Opened again only if something follows, so a nested piece at the very end leaves no empty
    // run behind it.
    if (at + kReset.size() < text.size()) out += open;
  }
  out.append(text.substr(from));
  if (!out.ends_with(kReset)) out += kReset;
  return out;
}

// Decides by stdout. Text meant for stderr has to go through RenderIf with its own test, as Fail
// does.
std::string Style::Render(std::string_view text) const { return RenderIf(IsTTY(), text); }

// The letters Q, V and L, three cells by two each, one blank column apart.
static constexpr std::string_view kLogo[2] = {"█▀█ █ █ █  ", "▀█▄ ▀▄▀ █▄▄"};

std::vector<std::string> Logo() {
  // The dark gradient only on a known dark background: the light one reads
  // on both.
  const bool light = TerminalBackground() != Background::Dark;
  const RGB from = light ? RGB{30, 138, 76} : RGB{155, 240, 170};
  const RGB to = light ? RGB{15, 118, 110} : RGB{63, 184, 175};
  std::vector<std::string> rows;
  for (std::string_view row : kLogo) {
    std::vector<std::string> chars;
    for (size_t i = 0; i < row.size();) {
      const Rune r = DecodeRune(row.substr(i));
      // Split by character, since a block takes several bytes and each one gets its own colour.
      chars.emplace_back(row.substr(i, r.width));
      i += r.width;
    }
    const int n = static_cast<int>(chars.size());
    std::string out;
    for (int k = 0; k < n; ++k) {
      // A blank shows no colour and is left plain, but its column still counts in the gradient.
      if (chars[k] == " ") {
        out += ' ';
        continue;
      }
      // Straight mix from the first column to the last, rounded. With 11 columns, column 5 is
      // halfway, so red going from 30 to 15 gives 23.
      auto mix = [&](int a, int b) { return static_cast<int>(a + (b - a) * static_cast<double>(k) / (n - 1) + 0.5); };
      const std::string hex = fmt::format("#{:02X}{:02X}{:02X}", mix(from.r, to.r), mix(from.g, to.g), mix(from.b, to.b));
      out += Style{false, hex.c_str(), hex.c_str(), {}}.Render(chars[k]);
    }
    rows.push_back(std::move(out));
  }
  return rows;
}

std::string Banner(std::string_view subtitle) {
  const auto logo = Logo();
  return " " + logo[0] + "   " + StyleTitle.Render("Quorvel") + "\n" + " " + logo[1] + "   " + StyleMuted.Render(subtitle);
}

std::string TierBadge(std::string_view tier) {
  struct Badge {
    std::string_view tier, text;
    const char* fg;
    const char* bg;
  };
  static constexpr Badge kBadges[] = {{"info", "INFO", "#FFFFFF", "#3B82F6"},
                                      {"warn", "SUSPICIOUS", "#1A1A1A", "#FFB000"},
                                      {"critical", "CRITICAL", "#FFFFFF", "#D7263D"}};
  for (const auto& b : kBadges)
    if (b.tier == tier) return Style{true, b.fg, b.fg, {b.bg, b.bg}}.Render(" " + std::string(b.text) + " ");
  // A tier not in the table gets a bold badge without colours: "low" shows as " LOW ".
  return Style{true}.Render(" " + ToUpper(tier) + " ");
}

std::string TierWord(std::string_view tier) {
  if (tier == "warn") return StyleWarn.Render("suspicious");
  if (tier == "critical") return StyleBad.Bold().Render("critical");
  // Here, as in TierDot, an unknown tier looks like "info", unlike in TierBadge.
  return StyleInfo.Render("info");
}

std::string TierDot(std::string_view tier) {
  if (tier == "warn") return StyleWarn.Render("●");
  if (tier == "critical") return StyleBad.Render("●");
  return StyleInfo.Render("●");
}

std::string Check(bool ok, std::string_view text) {
  return (ok ? StyleOK.Render("✓") : StyleBad.Render("✗")) + " " + std::string(text);
}

std::string Bar(int done, int total, int width) {
  if (total <= 0 || width <= 0) return "";
  // Multiplied as long long so large counts don't overflow, and rounded down: 2 of 3 at width 10
  // fills 6 cells, and the bar is full only when everything is done.
  const int filled = static_cast<int>(static_cast<long long>(done) * width / total);
  std::string on, off;
  for (int i = 0; i < filled; ++i) on += "━";
  for (int i = filled; i < width; ++i) off += "━";
  return StyleOK.Render(on) + Style::Of(ColorTrack).Render(off);
}

std::string Ago(const Time& t, const Time& now) {
  using namespace std::chrono;
  if (t.IsZero()) return "never";
  const auto d = now.Sub(t);
  // A time in the future gives a negative difference and lands here too.
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) return std::to_string(duration_cast<minutes>(d).count()) + "m ago";
  const auto h = duration_cast<hours>(d).count();
  if (d < hours(48)) return std::to_string(h) + "h ago";
  // Whole days, rounded down: 71 hours are "2d ago".
  return std::to_string(h / 24) + "d ago";
}

std::string_view MonthAbbr(int month) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Months outside 1 to 12 wrap round, 0 to "Dec" and 13 to "Jan". The added 12 is needed because
  // % keeps the sign of a negative number.
  return kMonths[((month - 1) % 12 + 12) % 12];
}

std::string_view DayAbbr(int weekday) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Sunday is 0, and 7 wraps round to it as well.
  return kDays[(weekday % 7 + 7) % 7];
}

std::string Ago(const Time& t) { return Ago(t, Now()); }
std::string Until(const Time& t) { return Until(t, Now()); }

std::string Truncate(std::string_view text, int width) {
  // Below 2 columns there is no room for a character and the ellipsis, so the text comes back
  // whole.
  if (width < 2 || DisplayWidth(text) <= width) return std::string(text);
  std::string out;
  int w = 0;
  bool styled = false;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) ++j;
      out.append(text.substr(i, j + 1 - i));
      styled = true;
      i = j + 1;
      continue;
    }
    const Rune r = DecodeRune(text.substr(i));
    const int n = r.width > 0 ? r.width : 1;
    const int cw = std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(r.r)));
    // One column is kept for the ellipsis: "abcdef" at width 4 becomes "abc…". A wide character
    // that would cross the limit is left out, so the result can be a column short.
    if (w + cw > width - 1) break;
    out.append(text.substr(i, n));
    w += cw;
    i += n;
  }
  out += "…";
  // The sequence that ends the style may lie in the part cut off, so the style is closed here.
  if (styled) out += "\x1b[0m";
  return out;
}

// Pads by columns and never cuts: text already wide enough comes back as it is.
std::string PadRight(std::string_view s, int width) {
  const int w = DisplayWidth(s);
  return std::string(s) + std::string(w < width ? width - w : 0, ' ');
}

// The text's cells, one grapheme-ish piece each: escape sequences stick to
// the character after them.
namespace {
struct Piece {
  std::string bytes;
  int width = 0;
  bool blank = false;
};
std::vector<Piece> Pieces(std::string_view text) {
  std::vector<Piece> out;
  std::string esc;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && !(text[j] >= '@' && text[j] <= '~')) ++j;
      esc.append(text.substr(i, j + 1 - i));
      i = j + 1;
      continue;
    }
    const Rune r = DecodeRune(text.substr(i));
    const size_t n = r.width > 0 ? static_cast<size_t>(r.width) : 1;
    Piece p;
    p.bytes = esc + std::string(text.substr(i, n));
    esc.clear();
    p.width = std::max(0, utf8proc_charwidth(static_cast<utf8proc_int32_t>(r.r)));
    // Looks at the character and not at the sequences stuck to it, so a styled space is still a
    // place to break.
    p.blank = text[i] == ' ';
    out.push_back(std::move(p));
    i += n;
  }
  // Sequences at the end have no character to follow, so they join the last piece: a closing reset
  // stays on the line of the text it closes. Text made of sequences alone becomes one piece of
  // width 0.
  if (!esc.empty()) {
    if (out.empty()) out.push_back(Piece{});
    out.back().bytes += esc;
  }
  return out;
}
}  // namespace

// Breaks each paragraph at blanks, then mends the styles cut by the breaks. "aa bbb cc" at width 6
// gives "aa bbb" and "cc". An empty paragraph still gives one empty line.
std::vector<std::string> WrapLines(std::string_view text, int width) {
  if (width < 1) width = 1;
  std::vector<std::string> lines;
  for (const auto& para : Split(text, "\n")) {
    const auto pieces = Pieces(para);
    std::string line;
    int lw = 0;
    size_t i = 0;
    while (i < pieces.size()) {
      // The next word, with the blanks before it.
      size_t j = i;
      int bw = 0;
      std::string blanks;
      while (j < pieces.size() && pieces[j].blank) {
        blanks += pieces[j].bytes;
        bw += pieces[j].width;
        ++j;
      }
      size_t k = j;
      int ww = 0;
      std::string word;
      while (k < pieces.size() && !pieces[k].blank) {
        word += pieces[k].bytes;
        ww += pieces[k].width;
        ++k;
      }
      // The second test keeps a paragraph of nothing but blanks on one line, even if it is too
      // wide.
      if (lw + bw + ww <= width || (lw == 0 && i == 0 && ww == 0)) {
        line += blanks + word;
        lw += bw + ww;
        i = k;
        continue;
      }
      if (ww <= width && lw > 0) {
        // The word goes to a new line; the blanks before it are dropped.
        lines.push_back(line);
        line = word;
        lw = ww;
        i = k;
        continue;
      }
      // A word longer than a line is broken at the width.
      if (lw > 0 && lw + bw >= width) {
        lines.push_back(line);
        line.clear();
        lw = 0;
      } else {
        line += blanks;
        lw += bw;
      }
      for (size_t m = j; m < k; ++m) {
        // A character wider than the whole line is still placed on an empty one, so no empty lines
        // are made for it.
        if (lw + pieces[m].width > width && lw > 0) {
          lines.push_back(line);
          line.clear();
          lw = 0;
        }
        line += pieces[m].bytes;
        lw += pieces[m].width;
      }
      i = k;
    }
    lines.push_back(line);
  }
  // A style that runs over a line break is closed at the end of the line and
  // opened again on the next, so each line stands alone (a frame drawn around
  // it ends in a reset of its own).
  std::string active;
  for (auto& l : lines) {
    const std::string carried = active;
    for (size_t i = 0; (i = l.find("\x1b[", i)) != std::string::npos;) {
      size_t j = i + 2;
      while (j < l.size() && !(l[j] >= '@' && l[j] <= '~')) ++j;
      if (j >= l.size()) break;
      // Other sequences, such as cursor moves, are not styles and are not repeated.
      if (l[j] == 'm') {
        const std::string_view seq(l.data() + i, j + 1 - i);
        if (seq == "\x1b[0m" || seq == "\x1b[m") active.clear();
        else active += seq;
      }
      i = j + 1;
    }
    l = carried + l;
    if (!active.empty()) l += "\x1b[0m";
  }
  return lines;
}

std::string WrapBlock(std::string_view text, int pad, int total) {
  std::string out;
  for (const auto& l : WrapLines(text, total - pad)) {
    if (!out.empty()) out += '\n';
    // Padded to the full width, so the block has a straight right edge: a pad of 5 and a total of
    // 78 leave 73 columns for text.
    out += std::string(pad > 0 ? pad : 0, ' ') + PadRight(l, total - pad);
  }
  return out;
}

std::string BoxStyle::Render(std::string_view content) const {
  const bool thick = border == BorderKind::Thick;
  const std::string_view h = thick ? "━" : "─", v = thick ? "┃" : "│";
  const std::string_view tl = thick ? "┏" : "╭", tr = thick ? "┓" : "╮", bl = thick ? "┗" : "╰",
                         br = thick ? "┛" : "╯";
  std::vector<std::string> lines;
  int inner;
  if (width > 0) {
    // The width counts the two borders and the padding on both sides: 40 with a padX of 2 leaves
    // 34 columns for text.
    inner = std::max(1, width - 2 - 2 * padX);
    lines = WrapLines(content, inner);
  } else {
    // Without a set width nothing is wrapped and the widest line decides the size.
    lines = Split(content, "\n");
    inner = 0;
    for (const auto& l : lines) inner = std::max(inner, DisplayWidth(l));
  }
  const Style frame = Style::Of(color);
  std::string edge;
  for (int i = 0; i < inner + 2 * padX; ++i) edge += h;
  std::string out = frame.Render(std::string(tl) + edge + std::string(tr));
  const std::string padding(padX, ' ');
  // The added lines are empty; the loop below pads them to the inner width like the others.
  for (int i = 0; i < padY; ++i) lines.insert(lines.begin(), "");
  for (int i = 0; i < padY; ++i) lines.emplace_back();
  for (const auto& l : lines)
    out += "\n" + frame.Render(v) + padding + PadRight(l, inner) + padding + frame.Render(v);
  out += "\n" + frame.Render(std::string(bl) + edge + std::string(br));
  return out;
}

std::string JoinHorizontal(const std::vector<std::string>& blocks, int gap) {
  std::vector<std::vector<std::string>> cols;
  std::vector<int> widths;
  size_t rows = 0;
  for (const auto& b : blocks) {
    cols.push_back(Split(b, "\n"));
    int w = 0;
    for (const auto& l : cols.back()) w = std::max(w, DisplayWidth(l));
    widths.push_back(w);
    rows = std::max(rows, cols.back().size());
  }
  std::string out;
  for (size_t r = 0; r < rows; ++r) {
    if (r) out += '\n';
    for (size_t c = 0; c < cols.size(); ++c) {
      if (c) out += std::string(gap, ' ');
      const std::string cell = r < cols[c].size() ? cols[c][r] : "";
      // The last column is not padded, so rows carry no blanks at the end. A block with fewer
      // lines is filled up with empty cells to keep those to its right in place.
      out += c + 1 < cols.size() ? PadRight(cell, widths[c]) : cell;
    }
  }
  return out;
}

std::string Hint(std::string_view label, std::string_view command) {
  return Muted.Render(std::string(label) + " ") + Command.Render(command);
}

void Fail(const Error& err) {
  // Tests stderr itself, since stdout may go to a file while errors still show on the terminal.
  const bool on = StderrTTY();
  Style bad = Bad;
  bad.bold = true;
  const std::string line = "\n" + bad.RenderIf(on, "✗ ") + Text.RenderIf(on, err.Text()) + "\n";
  // stderr is written directly, so buffered output goes first to keep the order in which things
  // were said.
  fflush(stdout);
  (void)!write(2, line.data(), line.size());
}


// Two aligned columns: the left padded to the widest, the gap, the right
// (wrapped under itself when `width` is set and it doesn't fit).
static std::string Columns(const std::vector<std::pair<std::string, std::string>>& pairs, const Style& left,
                           std::string_view gap, const Style* right, int width = 0) {
  int widest = 0;
  for (const auto& [l, r] : pairs) widest = std::max(widest, DisplayWidth(l));
  // Where the right column begins: a widest label of 8 and a gap of 2 make 10, which leaves 70 of
  // 80 columns for the value.
  const int lead = widest + static_cast<int>(gap.size());
  std::string out;
  for (const auto& [l, r] : pairs) {
    if (!out.empty()) out += '\n';
    const std::string value = right ? right->Render(r) : r;
    out += left.Render(PadRight(l, widest)) + std::string(gap);
    if (width <= 0 || DisplayWidth(value) <= width - lead) {
      out += value;
      continue;
    }
    // Keeps at least 8 columns for the value, even if the lines then run past the width.
    const auto lines = WrapLines(value, std::max(width - lead, 8));
    for (size_t i = 0; i < lines.size(); ++i)
      out += (i ? "\n" + std::string(static_cast<size_t>(lead), ' ') : "") + lines[i];
  }
  return out;
}

std::string KV(const std::vector<std::pair<std::string, std::string>>& pairs, int width) {
  return Columns(pairs, Muted, "  ", nullptr, width);
}

std::string Cmd(const std::vector<std::pair<std::string, std::string>>& pairs) {
  // No width is passed, so these lines are not wrapped.
  return Columns(pairs, Command, "   ", &Muted);
}

std::string Callout(std::string_view text, int width) {
  Style mark = Warning;
  mark.bold = true;
  std::string out;
  // Styled before it is wrapped, so WrapLines closes and reopens the style at each break. The 2
  // columns taken off are for the mark and its blank, which later lines replace with an indent.
  const auto lines = WrapLines(Style::Of(ColorText).Render(text), width - 2 > 1 ? width - 2 : 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n  ";
    else out += mark.Render("!") + " ";
    out += PadRight(lines[i], width - 2);
  }
  return out;
}

}  // namespace qvl::ui

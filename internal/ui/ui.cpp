#include "ui/ui.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>
#include <utf8proc.h>

#include "base/hooks.h"
#include "base/text.h"

namespace qvl::ui {

bool IsTTY() { return hooks::StdoutIsTerminal ? hooks::StdoutIsTerminal() : isatty(1) == 1; }

static bool StderrTTY() { return hooks::StderrIsTerminal ? hooks::StderrIsTerminal() : isatty(2) == 1; }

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
    i += r.width > 0 ? r.width : 1;
  }
  return w;
}

std::string Until(const Time& t, const Time& now) {
  using namespace std::chrono;
  const auto d = t.Sub(now);
  if (d <= nanoseconds::zero()) return "ended";
  const auto hours = duration_cast<std::chrono::hours>(d).count();
  if (d > std::chrono::hours(48)) return std::to_string((hours + 12) / 24) + " days left";
  if (d > std::chrono::hours(1)) return std::to_string(hours) + "h left";
  return std::to_string(duration_cast<minutes>(d).count() + 1) + "m left";
}

// The terminal's background: COLORFGBG ("fg;bg") names a light one with a
// background colour of 7 or 15; dark otherwise, as most terminals are.
static bool LightBackground() {
  static const bool light = [] {
    const char* v = getenv("COLORFGBG");
    if (!v) return false;
    std::string_view s(v);
    const auto semi = s.rfind(';');
    const auto bg = semi == std::string_view::npos ? s : s.substr(semi + 1);
    return bg == "7" || bg == "15";
  }();
  return light;
}

static void AddColor(std::string& codes, const char* hex, int base) {
  if (!hex || hex[0] != '#') return;
  const unsigned v = static_cast<unsigned>(std::strtoul(hex + 1, nullptr, 16));
  if (!codes.empty()) codes += ';';
  codes += fmt::format("{};2;{};{};{}", base, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

std::string Style::RenderIf(bool on, std::string_view text) const {
  if (!on || text.empty()) return std::string(text);
  std::string codes;
  if (bold) codes = "1";
  const bool lightbg = LightBackground();
  AddColor(codes, lightbg ? light : dark, 38);
  AddColor(codes, lightbg ? bg.light : bg.dark, 48);
  if (codes.empty()) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", codes, text);
}

std::string Style::Render(std::string_view text) const { return RenderIf(IsTTY(), text); }

// The letters Q, V and L, three cells by two each, one blank column apart.
static constexpr std::string_view kLogo[2] = {"█▀█ █ █ █  ", "▀█▄ ▀▄▀ █▄▄"};

std::vector<std::string> Logo() {
  struct RGB {
    int r, g, b;
  };
  const bool light = LightBackground();
  const RGB from = light ? RGB{30, 138, 76} : RGB{155, 240, 170};
  const RGB to = light ? RGB{15, 118, 110} : RGB{63, 184, 175};
  std::vector<std::string> rows;
  for (std::string_view row : kLogo) {
    std::vector<std::string> chars;
    for (size_t i = 0; i < row.size();) {
      const Rune r = DecodeRune(row.substr(i));
      chars.emplace_back(row.substr(i, r.width));
      i += r.width;
    }
    const int n = static_cast<int>(chars.size());
    std::string out;
    for (int k = 0; k < n; ++k) {
      if (chars[k] == " ") {
        out += ' ';
        continue;
      }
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
  return Style{true}.Render(" " + ToUpper(tier) + " ");
}

std::string TierWord(std::string_view tier) {
  if (tier == "warn") return StyleWarn.Render("suspicious");
  if (tier == "critical") return StyleBad.Bold().Render("critical");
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
  if (d < minutes(1)) return "just now";
  if (d < hours(1)) return std::to_string(duration_cast<minutes>(d).count()) + "m ago";
  const auto h = duration_cast<hours>(d).count();
  if (d < hours(48)) return std::to_string(h) + "h ago";
  return std::to_string(h / 24) + "d ago";
}

std::string_view MonthAbbr(int month) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return kMonths[((month - 1) % 12 + 12) % 12];
}

std::string_view DayAbbr(int weekday) {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return kDays[(weekday % 7 + 7) % 7];
}

std::string Ago(const Time& t) { return Ago(t, Now()); }
std::string Until(const Time& t) { return Until(t, Now()); }

std::string Truncate(std::string_view text, int width) {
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
    if (w + cw > width - 1) break;
    out.append(text.substr(i, n));
    w += cw;
    i += n;
  }
  out += "…";
  if (styled) out += "\x1b[0m";
  return out;
}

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
    p.blank = text[i] == ' ';
    out.push_back(std::move(p));
    i += n;
  }
  if (!esc.empty()) {
    if (out.empty()) out.push_back(Piece{});
    out.back().bytes += esc;
  }
  return out;
}
}  // namespace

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
  return lines;
}

std::string WrapBlock(std::string_view text, int pad, int total) {
  std::string out;
  for (const auto& l : WrapLines(text, total - pad)) {
    if (!out.empty()) out += '\n';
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
    inner = std::max(1, width - 2 - 2 * padX);
    lines = WrapLines(content, inner);
  } else {
    lines = Split(content, "\n");
    inner = 0;
    for (const auto& l : lines) inner = std::max(inner, DisplayWidth(l));
  }
  const Style frame = Style::Of(color);
  std::string edge;
  for (int i = 0; i < inner + 2 * padX; ++i) edge += h;
  std::string out = frame.Render(std::string(tl) + edge + std::string(tr));
  const std::string padding(padX, ' ');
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
      out += c + 1 < cols.size() ? PadRight(cell, widths[c]) : cell;
    }
  }
  return out;
}

std::string Hint(std::string_view label, std::string_view command) {
  return Muted.Render(std::string(label) + " ") + Command.Render(command);
}

void Fail(const Error& err) {
  const bool on = StderrTTY();
  Style bad = Bad;
  bad.bold = true;
  const std::string line = "\n" + bad.RenderIf(on, "✗ ") + Text.RenderIf(on, err.Text()) + "\n";
  fflush(stdout);
  (void)!write(2, line.data(), line.size());
}


// Two aligned columns: the left padded to the widest, the gap, the right.
static std::string Columns(const std::vector<std::pair<std::string, std::string>>& pairs, const Style& left,
                           std::string_view gap, const Style* right) {
  int widest = 0;
  for (const auto& [l, r] : pairs) widest = std::max(widest, DisplayWidth(l));
  std::string out;
  for (const auto& [l, r] : pairs) {
    if (!out.empty()) out += '\n';
    out += left.Render(PadRight(l, widest)) + std::string(gap) + (right ? right->Render(r) : r);
  }
  return out;
}

std::string KV(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return Columns(pairs, Muted, "  ", nullptr);
}

std::string Cmd(const std::vector<std::pair<std::string, std::string>>& pairs) {
  return Columns(pairs, Command, "   ", &Muted);
}

std::string Callout(std::string_view text, int width) {
  Style mark = Warning;
  mark.bold = true;
  std::string out;
  const auto lines = WrapLines(Style::Of(ColorText).Render(text), width - 2 > 1 ? width - 2 : 1);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += "\n  ";
    else out += mark.Render("!") + " ";
    out += PadRight(lines[i], width - 2);
  }
  return out;
}

static void Print(std::string_view s) {
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

std::optional<bool> Confirm(const Question& q) {
  const std::string choices = q.DefaultYes ? q.Affirmative + " [Y] / " + q.Negative + " [n]"
                                           : q.Affirmative + " [y] / " + q.Negative + " [N]";
  for (;;) {
    Print(" " + Title.Render(q.Title) + "\n" + (q.Description.empty() ? "" : " " + Muted.Render(q.Description) + "\n") +
          " " + choices + ": ");
    std::string line;
    int c;
    bool any = false;
    while ((c = fgetc(stdin)) != EOF) {
      any = true;
      if (c == '\n') break;
      line += static_cast<char>(c);
    }
    if (!any) {
      Print("\n");
      return std::nullopt;
    }
    const std::string a = ToLower(TrimSpace(line));
    if (a.empty()) return q.DefaultYes;
    if (a == "y" || a == "yes" || a == ToLower(q.Affirmative)) return true;
    if (a == "n" || a == "no" || a == ToLower(q.Negative)) return false;
  }
}

}  // namespace qvl::ui

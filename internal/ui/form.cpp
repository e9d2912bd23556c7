#include "ui/form.h"

#include <algorithm>

#include "base/text.h"
#include "ui/term.h"
#include "ui/ui.h"

namespace qvl::ui {

Field Field::Note(std::string title, std::function<std::string()> desc) {
  Field f;
  f.kind = Kind::Note;
  f.Title = std::move(title);
  f.Description = std::move(desc);
  return f;
}

Field Field::Select(std::string title, std::string* value, std::vector<FieldOption> opts) {
  Field f;
  f.kind = Kind::Select;
  f.Title = std::move(title);
  f.Value = value;
  f.Options = std::move(opts);
  return f;
}

Field Field::MultiSelect(std::string title, std::vector<std::string>* values, std::vector<FieldOption> opts) {
  Field f;
  f.kind = Kind::MultiSelect;
  f.Title = std::move(title);
  f.Values = values;
  f.Options = std::move(opts);
  return f;
}

Field Field::Input(std::string title, std::string* value) {
  Field f;
  f.kind = Kind::Input;
  f.Title = std::move(title);
  f.Value = value;
  return f;
}

Field Field::Confirm(std::string title, bool* answer, std::string yes, std::string no) {
  Field f;
  f.kind = Kind::Confirm;
  f.Title = std::move(title);
  f.Answer = answer;
  f.Affirmative = std::move(yes);
  f.Negative = std::move(no);
  return f;
}

std::string Unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && std::string_view("\\_*`").find(text[i + 1]) != std::string_view::npos)
      ++i;
    out += text[i];
  }
  return out;
}

namespace {

bool In(const std::vector<std::string>& keys, std::string_view k) {
  return std::find(keys.begin(), keys.end(), k) != keys.end();
}

// A key that types a character (a named key never does, "space" aside).
std::string Typed(std::string_view key) {
  if (key == "space") return " ";
  if (key.size() == 1 && static_cast<unsigned char>(key[0]) >= 0x20) return std::string(key);
  if (!key.empty() && static_cast<unsigned char>(key[0]) >= 0x80) return std::string(key);
  return {};
}

// The visible cells of a styled text, lower-cased, for filtering.
std::string Plain(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\x1b') {
      while (i < s.size() && !(s[i] >= '@' && s[i] <= '~' && s[i] != '[')) ++i;
      continue;
    }
    out += s[i];
  }
  return ToLower(out);
}

struct FieldState {
  size_t cursor = 0;
  bool filtering = false;
  std::string filter;
  std::string err;
};

class Runner {
 public:
  explicit Runner(Form& f) : f_(f) {
    states_.resize(f_.Groups.size());
    for (size_t g = 0; g < f_.Groups.size(); ++g) {
      states_[g].resize(f_.Groups[g].Fields.size());
      for (size_t i = 0; i < f_.Groups[g].Fields.size(); ++i) {
        const Field& fl = f_.Groups[g].Fields[i];
        if (fl.kind == Field::Kind::Select) {
          for (size_t o = 0; o < fl.Options.size(); ++o)
            if (fl.Value && fl.Options[o].Value == *fl.Value) states_[g][i].cursor = o;
          if (fl.Value && !fl.Options.empty()) *fl.Value = fl.Options[states_[g][i].cursor].Value;
        }
      }
    }
  }

  // Whether the form has a page to show.
  bool Start() {
    for (size_t g = 0; g < f_.Groups.size(); ++g)
      if (!hidden(g)) {
        g_ = g;
        i_ = first(g);
        return true;
      }
    return false;
  }

  void Update(Program& p, const Msg& m) {
    if (m.kind != Msg::Kind::Key) return;
    if (In(f_.Keys.Quit, m.key)) {
      aborted_ = true;
      p.Quit();
      return;
    }
    Field& fl = field();
    FieldState& st = state();
    if (st.filtering) {
      if (m.key == "enter" || m.key == "esc") {
        st.filtering = false;
        st.filter.clear();
      } else if (m.key == "backspace") {
        if (!st.filter.empty()) st.filter.pop_back();
      } else if (In(f_.Keys.Up, m.key) && Typed(m.key).empty()) {
        move(-1);
      } else if (In(f_.Keys.Down, m.key) && Typed(m.key).empty()) {
        move(1);
      } else if (auto t = Typed(m.key); !t.empty()) {
        st.filter += t;
        if (!matches(st.cursor)) move(1);
      }
      return;
    }
    if (In(f_.Keys.Prev, m.key)) {
      back();
      return;
    }
    if (In(f_.Keys.Next, m.key)) {
      if (next()) p.Quit();
      return;
    }
    switch (fl.kind) {
      case Field::Kind::Note: break;
      case Field::Kind::Select:
      case Field::Kind::MultiSelect: {
        const auto& filter = fl.kind == Field::Kind::Select ? f_.Keys.SelectFilter : f_.Keys.MultiSelectFilter;
        if (In(f_.Keys.Up, m.key)) move(-1);
        else if (In(f_.Keys.Down, m.key)) move(1);
        else if (fl.kind == Field::Kind::MultiSelect && In(f_.Keys.Toggle, m.key)) toggle();
        else if (In(filter, m.key)) st.filtering = true;
        break;
      }
      case Field::Kind::Input:
        if (m.key == "backspace") {
          if (fl.Value && !fl.Value->empty()) {
            // Drop the whole last character, not a byte of it.
            size_t n = fl.Value->size() - 1;
            while (n > 0 && (static_cast<unsigned char>((*fl.Value)[n]) & 0xC0) == 0x80) --n;
            fl.Value->resize(n);
          }
        } else if (m.key == "ctrl+u") {
          if (fl.Value) fl.Value->clear();
        } else if (auto t = Typed(m.key); !t.empty() && fl.Value) {
          *fl.Value += t;
        }
        break;
      case Field::Kind::Confirm:
        if (!fl.Answer) break;
        if (In(f_.Keys.Toggle2, m.key)) *fl.Answer = !*fl.Answer;
        else if (m.key == "y" || m.key == "Y") *fl.Answer = true;
        else if (m.key == "n" || m.key == "N") *fl.Answer = false;
        break;
    }
  }

  std::string View() const {
    const int width = f_.Width > 0 ? f_.Width : Width() - 2;
    std::string out;
    const Group& g = f_.Groups[g_];
    for (size_t i = 0; i < g.Fields.size(); ++i) {
      if (i) out += "\n";
      out += viewField(g.Fields[i], states_[g_][i], i == i_, width);
    }
    if (f_.ShowHelp) out += "\n" + StyleDim.Render(help()) + "\n";
    return out;
  }

  bool aborted() const { return aborted_; }

 private:
  bool hidden(size_t g) const { return f_.Groups[g].Hide && f_.Groups[g].Hide(); }
  static bool focusable(const Field& f) { return f.kind != Field::Kind::Note; }
  // The first field to stop at: the first that takes input, else the first.
  size_t first(size_t g) const {
    const auto& fs = f_.Groups[g].Fields;
    for (size_t i = 0; i < fs.size(); ++i)
      if (focusable(fs[i])) return i;
    return 0;
  }
  size_t last(size_t g) const {
    const auto& fs = f_.Groups[g].Fields;
    for (size_t i = fs.size(); i-- > 0;)
      if (focusable(fs[i])) return i;
    return 0;
  }
  Field& field() { return f_.Groups[g_].Fields[i_]; }
  FieldState& state() { return states_[g_][i_]; }

  bool matches(size_t o) const {
    const FieldState& st = states_[g_][i_];
    const Field& fl = f_.Groups[g_].Fields[i_];
    return !st.filtering || Plain(fl.Options[o].Label).find(ToLower(st.filter)) != std::string::npos;
  }

  void move(int d) {
    Field& fl = field();
    FieldState& st = state();
    const size_t n = fl.Options.size();
    if (n == 0) return;
    size_t c = st.cursor;
    for (size_t k = 0; k < n; ++k) {
      if (d < 0 && c == 0) break;
      if (d > 0 && c + 1 >= n) break;
      c = d < 0 ? c - 1 : c + 1;
      if (matches(c)) {
        st.cursor = c;
        break;
      }
    }
    if (fl.kind == Field::Kind::Select && fl.Value) *fl.Value = fl.Options[st.cursor].Value;
  }

  void toggle() {
    Field& fl = field();
    if (!fl.Values || fl.Options.empty()) return;
    const std::string& v = fl.Options[state().cursor].Value;
    std::vector<std::string> now;
    const bool on = In(*fl.Values, v);
    // Kept in the order of the options.
    for (const auto& o : fl.Options)
      if (o.Value == v ? !on : In(*fl.Values, o.Value)) now.push_back(o.Value);
    *fl.Values = std::move(now);
  }

  Status check(const Field& fl) const {
    if (fl.kind == Field::Kind::Input && fl.Check && fl.Value) return fl.Check(*fl.Value);
    if (fl.kind == Field::Kind::MultiSelect && fl.CheckList && fl.Values) return fl.CheckList(*fl.Values);
    return Ok();
  }

  // Passes the current field: whether the form is done.
  bool next() {
    FieldState& st = state();
    if (auto c = check(field()); !c) {
      st.err = c.error().Text();
      return false;
    }
    st.err.clear();
    const auto& fs = f_.Groups[g_].Fields;
    for (size_t i = i_ + 1; i < fs.size(); ++i)
      if (focusable(fs[i])) {
        i_ = i;
        return false;
      }
    for (size_t g = g_ + 1; g < f_.Groups.size(); ++g)
      if (!hidden(g)) {
        g_ = g;
        i_ = first(g);
        return false;
      }
    return true;
  }

  void back() {
    state().err.clear();
    const auto& fs = f_.Groups[g_].Fields;
    for (size_t i = i_; i-- > 0;)
      if (focusable(fs[i])) {
        i_ = i;
        return;
      }
    for (size_t g = g_; g-- > 0;)
      if (!hidden(g)) {
        g_ = g;
        i_ = last(g);
        return;
      }
  }

  std::string help() const {
    const Field& fl = f_.Groups[g_].Fields[i_];
    const FieldState& st = states_[g_][i_];
    if (st.filtering) return "type to filter · enter done · esc clear";
    std::string h;
    switch (fl.kind) {
      case Field::Kind::Select:
        h = "↑/↓ move · ";
        if (!f_.Keys.SelectFilter.empty()) h += f_.Keys.SelectFilter[0] + " filter · ";
        break;
      case Field::Kind::MultiSelect:
        h = "↑/↓ move · space toggle · ";
        if (!f_.Keys.MultiSelectFilter.empty()) h += f_.Keys.MultiSelectFilter[0] + " filter · ";
        break;
      case Field::Kind::Confirm: h = "←/→ choose · "; break;
      default: break;
    }
    return h + "enter next · shift+tab back · ctrl+c quit";
  }

  std::string viewField(const Field& fl, const FieldState& st, bool focused, int width) const {
    std::vector<std::string> lines;
    if (!fl.Title.empty()) lines.push_back(StyleTitle.Render(fl.Title));
    if (fl.Description) {
      std::string d = fl.Description();
      if (fl.kind == Field::Kind::Note) d = Unescape(d);
      if (!d.empty())
        for (std::string_view para : Split(d, "\n"))
          for (auto& l : WrapLines(para, std::max(width - 2, 10))) lines.push_back(fl.kind == Field::Kind::Note ? l : StyleMuted.Render(l));
    }
    switch (fl.kind) {
      case Field::Kind::Note: break;
      case Field::Kind::Select:
      case Field::Kind::MultiSelect: {
        const bool multi = fl.kind == Field::Kind::MultiSelect;
        std::vector<size_t> shown;
        for (size_t o = 0; o < fl.Options.size(); ++o)
          if (!focused || !st.filtering || Plain(fl.Options[o].Label).find(ToLower(st.filter)) != std::string::npos)
            shown.push_back(o);
        size_t rows = shown.size();
        if (fl.Height > 0) rows = std::min(rows, static_cast<size_t>(std::max(fl.Height - 2, 1)));
        size_t at = std::find(shown.begin(), shown.end(), st.cursor) - shown.begin();
        if (at >= shown.size()) at = 0;
        size_t top = at >= rows ? at - rows + 1 : 0;
        for (size_t k = top; k < top + rows && k < shown.size(); ++k) {
          const size_t o = shown[k];
          const bool cur = focused && o == st.cursor;
          std::string line = cur ? StyleAccent.Render("> ") : "  ";
          if (multi) {
            const bool on = fl.Values && In(*fl.Values, fl.Options[o].Value);
            line += on ? StyleOK.Render("[•] ") : "[ ] ";
          } else if (!focused && o != st.cursor) {
            continue;  // a select out of focus shows only its choice
          }
          line += fl.Options[o].Label;
          lines.push_back(Truncate(line, width));
        }
        if (focused && st.filtering) lines.push_back(StyleMuted.Render("filter: ") + st.filter);
        break;
      }
      case Field::Kind::Input: {
        std::string v = fl.Value ? *fl.Value : std::string();
        if (fl.Masked) {
          std::string m;
          for (size_t k = 0; k < v.size(); ++k)
            if ((static_cast<unsigned char>(v[k]) & 0xC0) != 0x80) m += "•";
          v = m;
        }
        std::string line = StyleAccent.Render("> ");
        if (v.empty() && !fl.Placeholder.empty()) line += StyleDim.Render(fl.Placeholder);
        else line += v;
        if (focused) line += "█";
        lines.push_back(line);
        break;
      }
      case Field::Kind::Confirm: {
        const bool yes = fl.Answer && *fl.Answer;
        auto button = [&](const std::string& label, bool on) {
          return on ? StyleAccent.Render("[ " + label + " ]") : StyleMuted.Render("  " + label + "  ");
        };
        lines.push_back(button(fl.Affirmative, yes) + "  " + button(fl.Negative, !yes));
        break;
      }
    }
    if (!st.err.empty()) lines.push_back(StyleBad.Render("✗ " + st.err));
    const std::string bar = focused && focusable(fl) ? StyleAccent.Render("┃ ") : "  ";
    std::string out;
    for (const auto& l : lines) out += bar + l + "\n";
    return out;
  }

  Form& f_;
  std::vector<std::vector<FieldState>> states_;
  size_t g_ = 0, i_ = 0;
  bool aborted_ = false;
};

}  // namespace

Result<bool> FormConfirm(const Question& q) {
  bool yes = q.DefaultYes;
  Field f = Field::Confirm(q.Title, &yes, q.Affirmative, q.Negative);
  f.Description = [d = q.Description] { return d; };
  Form form{.Groups = {{.Fields = {f}}}};
  if (auto st = form.Run(); !st) return qvl::Fail(st.error());
  return yes;
}

Status Form::Run() {
  Runner r(*this);
  if (!r.Start()) return Ok();
  Program p({.in = In, .out = Out}, [&] { return r.View(); });
  if (auto st = p.Run(nullptr, [&](Program& prog, const Msg& m) { r.Update(prog, m); }); !st) return st;
  if (r.aborted()) return qvl::Fail(ErrUserAborted);
  return Ok();
}

}  // namespace qvl::ui

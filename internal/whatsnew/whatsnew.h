// The desktop app's what's-new cards: the built-in cards, which of them are
// due for the running version, and whats-new.json in the data folder, which
// remembers the cards already seen and the version the system was first
// installed with (a feature someone started with is never announced as new).
//
// Example:
//   auto cards = whatsnew::CardFor(version, /*welcome=*/false, &shieldFacts, &undoFacts);
//   send(whatsnew::ItemsJSON(cards));
//   ...
//   (void)whatsnew::MarkSeen({"app"});   // the app showed it
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timeval.h"

namespace qvl::whatsnew {

struct Choice {
  std::string id, label;
  bool on = false;
};

struct Point {
  std::string icon, title, text, screen;
};

struct Action {
  std::string kind, arg, label, done;
  std::vector<Choice> choices;     // omitted when empty
  std::vector<std::string> choose;  // never sent: the shield lists to offer
};

struct Place {
  std::string screen, tab, label;  // tab omitted when empty
};

struct Item {
  std::string id, since, icon, color, kicker, title, text;
  std::string note;                // omitted when empty
  std::vector<Point> points;       // omitted when empty
  std::optional<whatsnew::Action> action;
  std::optional<Place> open;
  std::string When;                // never sent: "", "virozurav-off" or "undo-off"
};

// The facts the cards' conditions read.
struct VirOzuravFacts {
  bool Supported = false, On = false;
  std::vector<Choice> Lists;
};
struct UndoFacts {
  bool Supported = false, On = false;
};

// The built-in cards in their order, and their IDs.
const std::vector<Item>& Builtin();
std::vector<std::string> IDs();

// The cards as the page reads them: a JSON array.
std::string ItemsJSON(const std::vector<Item>& items);

// What whats-new.json holds.
struct State {
  std::string Base;
  std::vector<std::string> Seen;
  Time At;
};

struct Decision {
  std::vector<Item> due;
  std::vector<std::string> skipped;
};

// The pure decision: the cards due now and the ones whose condition rules
// them out for good.
Decision Due(std::string_view version, const VirOzuravFacts* shield, const UndoFacts* undo, std::string_view base,
             const std::vector<std::string>& seen, const Time& now);

State LoadAt(const std::string& path);
Status MarkSeenAt(const std::string& path, const std::vector<std::string>& ids, const Time& now);
Status MarkFreshAt(const std::string& path, std::string_view version, const Time& now);
std::vector<Item> cardAt(const std::string& path, std::string_view version, bool welcome, const VirOzuravFacts* shield,
                         const UndoFacts* undo, const Time& now);

// The same on whats-new.json in the data folder, with the current time.
State Load();
Status MarkSeen(const std::vector<std::string>& ids);
Status MarkFresh(std::string_view version);
std::vector<Item> CardFor(std::string_view version, bool welcome, const VirOzuravFacts* shield, const UndoFacts* undo);

namespace detail {
// The lenient reading of a version for cards: an optional "v", three numbers,
// anything after the first "-" or "+" set aside.
struct Parsed {
  int major = 0, minor = 0, patch = 0;
};
std::optional<Parsed> parse(std::string_view v);
std::string preTag(std::string_view v);
bool reached(std::string_view running, std::string_view since);
bool hadAtStart(std::string_view base, std::string_view since);
int preCmp(std::string_view a, std::string_view b);
}  // namespace detail

}  // namespace qvl::whatsnew

/*
 * Builds an actor that runs remote actions and reveals through the app's client and hands revealed
 * text on in its private field.
 */
#include "core/actor.h"

#include <string>
#include <string_view>

namespace qvl::app {

// Both callbacks keep a reference to the client, so it must outlive the actor.
std::unique_ptr<Actor> NewAppActor(const AppClient& client) {
  auto a = std::make_unique<Actor>();
  a->Remote = [&client](Deadline d, const std::string& kind, const std::string& id, const std::string& arg,
                        const LineFn& line) {
    return client.Act(Cancel{.deadline = d}, kind, id, arg, [&](std::string_view l) { line(std::string(l)); });
  };
  a->Reveal = [&client] {
    auto r = client.Reveal();
    if (!r) return ActionResult{.ok = false, .message = r.error().Text()};
    ActionResult out{.ok = r->OK, .message = r->Message};
    if (!r->Text.empty()) out.Private = appapi::Private{.Title = r->Title, .Text = r->Text};
    return out;
  };
  return a;
}

}  // namespace qvl::app

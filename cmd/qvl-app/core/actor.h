// The app's action runner: the service side's Actor (appapi) with the two
// hooks the app sets: actions go to the service through the app's client,
// whose output lines come back live, and the phone topic is asked of the
// service. Every other part of the runner (one action at a time, the time
// limits, progress lines, the result, private texts kept from the page) is
// that Actor's.
//
// Example:
//   auto act = app::NewAppActor(client);        // the app keeps one
//   app::ActionResult r = act->Act("kill", "20260101-120000-abcd", "");
//   if (r.Private) showPrivate(r.Private->Title, r.Private->Text);
//   std::string progress = act->Progress().JSON();   // from another thread meanwhile
#pragma once

#include <memory>

#include "appapi/appapi.h"
#include "core/client.h"

namespace qvl::app {

using appapi::ActionResult;
using appapi::Actor;
using appapi::Deadline;
using appapi::Event;
using appapi::LineFn;
using appapi::Private;
using appapi::Progress;

// The app's actor: actions through the client's Act, the phone topic
// through its Reveal. The client must outlive it.
std::unique_ptr<Actor> NewAppActor(const AppClient& client);

}  // namespace qvl::app

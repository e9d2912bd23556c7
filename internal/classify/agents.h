// Coding agents: programs whose ordinary work is reading and searching the
// person's files, so they open decoys all the time. A reader that is such an
// agent, or works for one, gets a mild judgement that names the agent, is never
// stopped and may read many decoys. Two kinds are recognised: a signed agent by
// its signing team and identifier, and an agent installed with npm and run by
// Node from a terminal (noted at tier warn, since its files can be changed by
// anything running as the person). Recognition is refused when the agent was
// made to run code that isn't its own, and can be switched off as a whole.
#pragma once

#include <cstdint>

namespace qvl::classify {

// Switches trust in coding agents on or off. A change empties the judgement
// cache, so that no judgement made under the old setting is reused.
void TrustAgents(bool on);
bool AgentsTrusted();

}  // namespace qvl::classify

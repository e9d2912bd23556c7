// The decision's rules that are not written yet: the sweep, wreck and team
// detectors, the genuine-app exceptions, the browser-host rules and the other
// trap kinds. Each has its final shape and, until it is
// written, answers "no", nothing or the verdict it was given, so that the
// decision around it runs as it will.
#include "engine/internal.h"

namespace qvl::engine::detail {

std::vector<std::string> Core::touch(uint32_t, const std::string&, const qvl::Time&) { return {}; }

std::vector<std::string> Core::wreck(uint32_t, const std::string&, const std::string&, const qvl::Time&) {
  return {};
}

bool Core::sweepable(uint32_t) const { return false; }

Team Core::joinTeam(uint32_t, const std::string&, const std::string&, const qvl::Time&) { return {}; }

classify::Verdict Core::sweepVerdict(const std::vector<std::string>&, const classify::Verdict& earlier) const {
  return earlier;
}

classify::Verdict Core::wreckVerdict(const std::vector<std::string>&, std::string_view,
                                     const classify::Verdict& earlier) const {
  return earlier;
}

classify::Verdict Core::teamVerdict(const std::vector<std::string>&, size_t, const classify::Verdict& earlier) const {
  return earlier;
}

Home Core::quietAccess(const std::string&, uint32_t, const std::string&, const std::string&) { return {}; }

bool Core::hostRead(const detect::Access&, const std::string&) { return false; }

bool Core::snapshotReader(const detect::Access&) const { return false; }

std::string Core::snapshotCopy(const std::string&, const std::string&, const qvl::Time&) { return {}; }

std::string Core::snapshotWhy(const std::string&, const std::string&, const std::string&) const { return {}; }

bool Core::embedded(const std::string&) const { return false; }

classify::Verdict Core::tookVerdict(const std::string&, const std::string&) const { return {}; }

bool Core::undone(const alerts::Alert&) const { return false; }

std::optional<procinfo::BrowserInstance> Core::hostFacts(uint32_t, const std::string&) const { return std::nullopt; }

std::optional<alerts::BaitHit> Core::trapHit(const detect::Access&) const { return std::nullopt; }

classify::Verdict Core::trapVerdict(const Decision&, const classify::Verdict& earlier) const { return earlier; }

}  // namespace qvl::engine::detail

// The JSON form of a bot report ("to", "subject", "body", "botId", "notes").
// Include from .cpp files only: it brings in nlohmann/json.hpp.
#pragma once

#include "base/jsonf.h"
#include "takedown/takedown.h"

namespace qvl::jsonf {

template <>
struct TableOf<takedown::Report> {
  static constexpr const char* kName = "Report";
  static const Table<takedown::Report>& Get() {
    static const Table<takedown::Report> t = {
        F("to", &takedown::Report::To),       F("subject", &takedown::Report::Subject),
        F("body", &takedown::Report::Body),   F("botId", &takedown::Report::BotID),
        F("notes", &takedown::Report::Notes),
    };
    return t;
  }
};

}  // namespace qvl::jsonf

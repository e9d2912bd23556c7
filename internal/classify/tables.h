// How a verdict is stored inside other records (alerts).
// Include from .cpp files only: it brings in the JSON library.
#pragma once

#include "base/jsonf.h"
#include "classify/classifier.h"

namespace qvl::jsonf {

template <>
struct TableOf<classify::Verdict> {
  static constexpr const char* kName = "Verdict";
  static const Table<classify::Verdict>& Get();
};

}  // namespace qvl::jsonf

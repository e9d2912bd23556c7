// How an Origin is stored inside other records (the alert's process record).
// Include from .cpp files only: it brings in the JSON library.
#pragma once

#include "base/jsonf.h"
#include "origin/origin.h"

namespace qvl::jsonf {

template <>
struct TableOf<origin::Origin> {
  static constexpr const char* kName = "Origin";
  static const Table<origin::Origin>& Get();
};

}  // namespace qvl::jsonf

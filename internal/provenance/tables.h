// How a signature verdict is stored inside other records (alerts).
// Include from .cpp files only: it brings in the JSON library.
#pragma once

#include "base/jsonf.h"
#include "provenance/provenance.h"

namespace qvl::jsonf {

template <>
struct TableOf<provenance::Result> {
  static constexpr const char* kName = "Result";
  static const Table<provenance::Result>& Get();
};

}  // namespace qvl::jsonf

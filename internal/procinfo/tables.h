// How the records of this package are stored inside an alert: one field
// table each. Include from .cpp files only (brings in the JSON library).
#pragma once

#include "base/jsonf.h"
#include "procinfo/procinfo.h"

namespace qvl::jsonf {

template <>
struct TableOf<procinfo::Parent> {
  static constexpr const char* kName = "Parent";
  static const Table<procinfo::Parent>& Get();
};
template <>
struct TableOf<procinfo::Conn> {
  static constexpr const char* kName = "Conn";
  static const Table<procinfo::Conn>& Get();
};

}  // namespace qvl::jsonf

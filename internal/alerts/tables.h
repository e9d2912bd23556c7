// How alerts and their sub-records are stored: one field table each. The
// autopsy's findings and the takedown records keep the members this package
// has no field for and write them back unchanged.
// Include from .cpp files only: it brings in the JSON library.
#pragma once

#include "alerts/alerts.h"
#include "base/jsonf.h"

namespace qvl::jsonf {

#define QVL_ALERTS_TABLE(T)                  \
  template <>                                \
  struct TableOf<alerts::T> {                \
    static constexpr const char* kName = #T; \
    static const Table<alerts::T>& Get();    \
  };
QVL_ALERTS_TABLE(BaitHit)
QVL_ALERTS_TABLE(ActionResult)
QVL_ALERTS_TABLE(Takedown)
QVL_ALERTS_TABLE(Mine)
QVL_ALERTS_TABLE(Module)
QVL_ALERTS_TABLE(Hosted)
QVL_ALERTS_TABLE(Process)
QVL_ALERTS_TABLE(ClientFix)
QVL_ALERTS_TABLE(Autopsy)
QVL_ALERTS_TABLE(Alert)
QVL_ALERTS_TABLE(ChainStep)
QVL_ALERTS_TABLE(SecurityNote)
#undef QVL_ALERTS_TABLE

// Records with an "Other" member: the table's fields, then every other member
// as it was read.
#define QVL_ALERTS_KEEPING_CODEC(T)                                         \
  template <>                                                               \
  struct Codec<alerts::T> {                                                 \
    static constexpr const char* kWant = "object";                          \
    static constexpr bool kNullable = false;                                \
    static bool Empty(const alerts::T& r);                                  \
    static Json Put(const alerts::T& r);                                    \
    static Status Get(const Json& j, alerts::T& r, std::string_view where); \
  };
QVL_ALERTS_KEEPING_CODEC(Takedown)
QVL_ALERTS_KEEPING_CODEC(Autopsy)
#undef QVL_ALERTS_KEEPING_CODEC

}  // namespace qvl::jsonf

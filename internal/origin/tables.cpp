/*
 * Ties the members of Origin to their JSON keys; all but file are marked to be left out when
 * empty.
 */
#include "origin/tables.h"

namespace qvl::jsonf {

const Table<origin::Origin>& TableOf<origin::Origin>::Get() {
  using origin::Origin;
  static const Table<Origin> t = {
      F("file", &Origin::File),
      F("url", &Origin::URL, Mode::OmitEmpty),
      F("referrer", &Origin::Referrer, Mode::OmitEmpty),
      F("via", &Origin::Via, Mode::OmitEmpty),
  };
  return t;
}

}  // namespace qvl::jsonf

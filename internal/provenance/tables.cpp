/*
 * Lists the stored names of a verdict's fields: signed and valid are written even when false, the
 * others only when not empty; the table is built once and then shared.
 */
#include "provenance/tables.h"

namespace qvl::jsonf {

const Table<provenance::Result>& TableOf<provenance::Result>::Get() {
  using provenance::Result;
  static const Table<Result> t = {
      F("signed", &Result::Signed),
      F("valid", &Result::Valid),
      F("signer", &Result::Signer, Mode::OmitEmpty),
      F("catalog", &Result::Catalog, Mode::OmitEmpty),
      F("id", &Result::ID, Mode::OmitEmpty),
      F("error", &Result::Error, Mode::OmitEmpty),
      F("unknown", &Result::Unknown, Mode::OmitEmpty),
      F("unchecked", &Result::Unchecked, Mode::OmitEmpty),
  };
  return t;
}

}  // namespace qvl::jsonf

/*
 * Ties the fields of Parent and Conn to the names they are stored under in an alert, so renaming a
 * key changes the stored form. Each table is built on the first call and shared afterwards.
 */
#include "procinfo/tables.h"

namespace qvl::jsonf {

using procinfo::Conn;
using procinfo::Parent;

const Table<Parent>& TableOf<Parent>::Get() {
  static const Table<Parent> t = {
      F("pid", &Parent::PID),
      F("image", &Parent::Image, Mode::OmitEmpty),
      F("commandLine", &Parent::CommandLine, Mode::OmitEmpty),
      F("exited", &Parent::Exited, Mode::OmitEmpty),
      F("signer", &Parent::Signer, Mode::OmitEmpty),
  };
  return t;
}

// Only remote and state are marked OmitEmpty.
const Table<Conn>& TableOf<Conn>::Get() {
  static const Table<Conn> t = {
      F("pid", &Conn::PID),
      F("proto", &Conn::Proto),
      F("local", &Conn::Local),
      F("remote", &Conn::Remote, Mode::OmitEmpty),
      F("state", &Conn::State, Mode::OmitEmpty),
  };
  return t;
}

}  // namespace qvl::jsonf

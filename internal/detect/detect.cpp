/*
 * Turns access kinds into words and checks their range; integers cast from outside the enum get a
 * defined answer too.
 */
#include "detect/detect.h"

namespace qvl::detect {

std::string_view String(Op op) {
  switch (op) {
    case Op::Read: return "read";
    case Op::Delete: return "delete";
    case Op::Swap: return "swap";
    case Op::Write: return "write";
    case Op::Mine: return "mine";
    case Op::Password: return "password";
    case Op::Blind: return "blind";
    case Op::Inject: return "inject";
    case Op::Elevate: return "elevate";
  }
  return "unknown";
}

bool Known(Op op) {
  const int v = static_cast<int>(op);
  // These bounds must move with the enum: a tenth kind needs 10 here.
  return v >= 1 && v <= 9;
}

}  // namespace qvl::detect

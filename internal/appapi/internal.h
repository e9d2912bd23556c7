// What the package's own files and tests share.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qvl::appapi {
struct VirOzuravView;
struct VirOzuravSummary;
}  // namespace qvl::appapi

namespace qvl::appapi::detail {

// The shield's panel and summary as JSON objects, for the views that carry
// them inside their own records.
nlohmann::ordered_json ToJSON(const VirOzuravView& v);
nlohmann::ordered_json ToJSON(const VirOzuravSummary& s);

// The strict reading of a JSON argument: exactly one object whose keys are
// all in `keys`, handed to `take` (which may throw the reader's type errors).
Status decodeArg(std::string_view arg, const std::function<Status(const nlohmann::json&)>& take,
                 const std::vector<std::string>& keys);
// A whole number of at most `most` digits written exactly as it reads back:
// digits only, no sign, no leading zero (but "0" itself).
std::optional<int> Digits(std::string_view s, size_t most);
// The JSON reader's own description of a problem, without its tag.
std::string ReaderMessage(std::string_view what);

}  // namespace qvl::appapi::detail

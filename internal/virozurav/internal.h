// What only the shield's own files and tests share.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "virozurav/virozurav.h"

namespace qvl::virozurav::detail {

Status writeFile(const std::string& path, std::string_view data, mode_t mode);
std::unique_ptr<HashStream> openListStream(std::string_view id, Error* err);

// One parsed resolver of `scutil --dns`.
struct macResolver;

}  // namespace qvl::virozurav::detail

// The heavy headers nearly every test file parses, compiled once for all
// test programs instead of once per file: on a 2-core machine they were a
// third of the build.
//
// Only headers most test files use belong here: a precompiled header still
// costs each file the templates its headers instantiate at the file's end.
// nlohmann/json.hpp (a fifth of the test files) cost every other file 0.8 s
// that way, more than it saves the files that use it, so they include it
// themselves.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

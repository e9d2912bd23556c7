// How the records of this package are stored: one field table each.
// Internal to the package (brings in the JSON library).
#pragma once

#include "base/jsonf.h"
#include "config/config.h"

namespace qvl::jsonf {

template <>
struct TableOf<config::UserInfo> {
  static constexpr const char* kName = "UserInfo";
  static const Table<config::UserInfo>& Get();
};
template <>
struct TableOf<config::BaitConfig> {
  static constexpr const char* kName = "BaitConfig";
  static const Table<config::BaitConfig>& Get();
};
template <>
struct TableOf<config::IgnoreRule> {
  static constexpr const char* kName = "IgnoreRule";
  static const Table<config::IgnoreRule>& Get();
};
template <>
struct TableOf<config::VirOzurav> {
  static constexpr const char* kName = "VirOzurav";
  static const Table<config::VirOzurav>& Get();
};
template <>
struct TableOf<config::Undo> {
  static constexpr const char* kName = "Undo";
  static const Table<config::Undo>& Get();
};
template <>
struct TableOf<config::Config> {
  static constexpr const char* kName = "Config";
  static const Table<config::Config>& Get();
};

}  // namespace qvl::jsonf

namespace qvl::config {

// Encodes the value (two-blank indent, no final newline) and writes it with
// writeFileAtomic; an encoding failure returns before the disk is touched.
Status writeJSONAtomic(const std::string& path, const jsonf::Json& value);

template <class R>
Status writeJSONAtomic(const std::string& path, const R& record) {
  return writeJSONAtomic(path, jsonf::Encode(record));
}

}  // namespace qvl::config

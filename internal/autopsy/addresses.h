// The autopsy's list of addresses from the scanner's finds in memory and in
// the program's file, and which of them may be shared with others.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "autopsy/record.h"
#include "autopsy/run.h"
#include "autopsy/scanner.h"

namespace qvl::autopsy {

// The autopsy's address list from the memory finds and the file finds.
std::vector<Address> Addresses(const std::map<std::string, std::string>& memory,
                               const std::map<std::string, std::string>& file);
// Whether an address may be shared with others.
bool Shareable(std::string_view kind, std::string_view value, std::string_view where);

// The scanner as the autopsy run feeds it.
class runScanner final : public Scanner {
 public:
  void Feed(std::string_view chunk) override { s_.Feed(chunk); }
  void Break() override { s_.Break(); }
  std::map<std::string, std::string> Found() const { return s_.Found(); }

 private:
  AddressScanner s_;
};

}  // namespace qvl::autopsy

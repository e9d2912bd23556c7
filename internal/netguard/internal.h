// The package's inner steps, for its tests.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qvl::netguard {

// What a tool said (trimmed standard output and error output together) and
// whether it failed.
struct ToolOutput {
  std::string out;
  Status err;
};

// Runs the filter tool with `args`, `input` on its standard input. Failures
// read "pfctl <args>: <cause> (<last line of the output>)".
ToolOutput pfctl(std::string_view input, const std::vector<std::string>& args);

// The text after the last line break of the trimmed text.
std::string lastLine(std::string_view text);

std::string tokenFile();
// The stored token: digits only once trimmed; anything else is none.
std::optional<std::string> readToken();
// The listing names the token as a whole number.
bool tokenListed(std::string_view listing, std::string_view token);
// The first "Token : <digits>" of the enable command's output.
std::optional<std::string> tokenIn(std::string_view output);

// The IP addresses (no zones) among the cached addresses of the phone
// channels, once each, in byte order.
std::vector<std::string> addrsOf(const std::map<std::string, std::vector<std::string>>& cache);
std::vector<std::string> alertAddrs();
std::string isolationRules(const std::vector<std::string>& addrs);
int countRules(std::string_view listing);

// The network services and whether each is enabled.
Result<std::map<std::string, bool>> services();

}  // namespace qvl::netguard

// DNS messages at the byte level: reading the one question of a query,
// building the shield's own answers and refusals, checking that an upstream
// answer belongs to the question asked, and cutting long answers for UDP.
// Hand-written on purpose and free of the rest of the tree, so that the
// fuzzer builds it with clang alone.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qvl::virozurav::detail {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

inline constexpr uint16_t kNoError = 0, kFormErr = 1, kServFail = 2, kNXDomain = 3, kNotImp = 4, kRefused = 5;
inline constexpr uint16_t kTypeA = 1, kTypeSOA = 6, kTypeAAAA = 28, kTypeANY = 255;
inline constexpr uint16_t kClassIN = 1;

struct Question {
  uint16_t ID = 0;
  std::string Name;  // lower case, no trailing dot; "" is the root
  uint16_t Type = 0;
  uint16_t Class = 0;
  size_t End = 0;  // header plus question
  bool RD = false;
  bool EDNS = false;
};

// The query's one question; nullopt for an answer, another opcode, a count
// other than 1, a compressed or over-long name, or a runt.
std::optional<Question> ParseQuestion(View msg);

// The shield's own answer: header, the query's question, and one address
// record (4 bytes: A, 16: AAAA) or, for NOERROR and NXDOMAIN without an
// address, one SOA of "qvl." whose TTL and MINIMUM are `ttl`.
Bytes reply(View query, uint16_t rcode, View addr, uint32_t ttl, const Question& q);

// An error answer to any message; empty means "send nothing".
Bytes refuseWith(View query, uint16_t rcode);
inline Bytes Refuse(View query) { return refuseWith(query, kRefused); }

std::optional<Question> parseReplyQuestion(View msg);
bool sameQuestion(View answer, const Question& asked);

// Header and question with TC set and no records (header alone when the
// question can't be read).
Bytes truncate(View answer);
bool hasEDNS(View query);

inline uint16_t ID(View msg) { return msg.size() >= 2 ? static_cast<uint16_t>(msg[0] << 8 | msg[1]) : 0; }
inline uint16_t RCode(View msg) { return msg.size() >= 4 ? msg[3] & 0x0F : 0; }

}  // namespace qvl::virozurav::detail

/*
 * Reads the question out of raw DNS messages and builds short answers from it, keeping no state
 * between calls. ParseQuestion does the bounds checks; refuseWith, sameQuestion and truncate rest
 * on it, the last two through parseReplyQuestion. The End it reports tells reply and truncate how
 * many bytes make up header and question. Numbers are written high byte first.
 */
#include "virozurav/wire.h"

namespace qvl::virozurav::detail {

namespace {

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
// Overwrites bytes already in the buffer, so at + 1 must lie inside it; reply uses it to raise a
// record count in a header it has already written.
void Set16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

}  // namespace

std::optional<Question> ParseQuestion(View msg) {
  if (msg.size() < 12) return std::nullopt;
  if (msg[2] & 0x80) return std::nullopt;         // an answer
  if (msg[2] & 0x78) return std::nullopt;         // opcode other than QUERY
  if (msg[4] != 0 || msg[5] != 1) return std::nullopt;  // QDCOUNT
  Question q;
  q.ID = ID(msg);
  q.RD = msg[2] & 0x01;
  q.EDNS = msg[10] != 0 || msg[11] != 0;
  size_t p = 12;
  for (;;) {
    if (p >= msg.size()) return std::nullopt;
    const size_t len = msg[p];
    if (len == 0) break;
    // A pointer byte such as 0xC0 ends the parse here, so p only moves forward and the loop must
    // finish.
    if (len > 63) return std::nullopt;  // compression pointers and reserved kinds
    if (p + 1 + len > msg.size()) return std::nullopt;
    // The joining dot counts too: 250 characters plus a label of 3 make 254 and pass, a label of 4
    // makes 255 and is refused.
    const size_t grown = q.Name.size() + (q.Name.empty() ? 0 : 1) + len;
    if (grown > 254) return std::nullopt;
    if (!q.Name.empty()) q.Name += '.';
    for (size_t i = 0; i < len; ++i) {
      char c = static_cast<char>(msg[p + 1 + i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      q.Name += c;
    }
    p += 1 + len;
  }
  // p rests on the closing zero byte, which makes 5 bytes with type and class. For "a.test" p is
  // 19 and End is 24.
  if (msg.size() < p + 5) return std::nullopt;
  q.Type = static_cast<uint16_t>(msg[p + 1] << 8 | msg[p + 2]);
  q.Class = static_cast<uint16_t>(msg[p + 3] << 8 | msg[p + 4]);
  q.End = p + 5;
  return q;
}

Bytes reply(View query, uint16_t rcode, View addr, uint32_t ttl, const Question& q) {
  Bytes b;
  b.reserve(q.End + 64);
  b.push_back(query.size() > 0 ? query[0] : 0);
  b.push_back(query.size() > 1 ? query[1] : 0);
  b.push_back(static_cast<uint8_t>(0x80 | (q.RD ? 0x01 : 0)));
  b.push_back(static_cast<uint8_t>(0x80 | (rcode & 0x0F)));
  Put16(b, 1);
  Put16(b, 0);
  Put16(b, 0);
  Put16(b, 0);
  // The question comes from the query's bytes, not from q.Name, which is lower-cased and would
  // lose the asker's spelling.
  const size_t end = q.End <= query.size() ? q.End : query.size();
  if (end > 12) b.insert(b.end(), query.begin() + 12, query.begin() + static_cast<ptrdiff_t>(end));
  if (!addr.empty()) {
    Set16(b, 6, 1);
    // 0xC00C is a compression pointer to offset 12, where the copied question's name begins.
    b.push_back(0xC0);
    b.push_back(0x0C);
    Put16(b, addr.size() == 16 ? kTypeAAAA : kTypeA);
    Put16(b, kClassIN);
    Put32(b, ttl);
    Put16(b, static_cast<uint16_t>(addr.size()));
    b.insert(b.end(), addr.begin(), addr.end());
  } else if (rcode == kNoError || rcode == kNXDomain) {
    Set16(b, 8, 1);
    b.push_back(0xC0);
    b.push_back(0x0C);
    Put16(b, kTypeSOA);
    Put16(b, kClassIN);
    Put32(b, ttl);
    // Two names of 5 bytes and five 32-bit numbers: 2 * 5 + 5 * 4 = 30.
    Put16(b, 30);
    for (int i = 0; i < 2; ++i) {  // MNAME and RNAME: "qvl."
      b.push_back(3);
      b.push_back('q');
      b.push_back('v');
      b.push_back('l');
      b.push_back(0);
    }
    Put32(b, 1);      // SERIAL
    Put32(b, 3600);   // REFRESH
    Put32(b, 600);    // RETRY
    Put32(b, 86400);  // EXPIRE
    Put32(b, ttl);    // MINIMUM
  }
  return b;
}

Bytes refuseWith(View query, uint16_t rcode) {
  // Answers get no reply, or two servers could keep sending errors to each other.
  if (query.size() < 12 || (query[2] & 0x80)) return {};
  if (query[2] & 0x78) rcode = kNotImp;
  if (auto q = ParseQuestion(query)) return reply(query, rcode, {}, 0, *q);
  Bytes b(12, 0);
  b[0] = query[0];
  b[1] = query[1];
  // Keeps the opcode and RD, sets QR, clears AA and TC: 0x11 becomes 0x91.
  b[2] = static_cast<uint8_t>((query[2] | 0x80) & ~0x06);
  b[3] = static_cast<uint8_t>(rcode & 0x0F);
  return b;
}

std::optional<Question> parseReplyQuestion(View msg) {
  if (msg.size() < 12 || !(msg[2] & 0x80)) return std::nullopt;
  Bytes copy(msg.begin(), msg.end());
  // Clears QR and the opcode, the bits that would make ParseQuestion refuse an answer.
  copy[2] &= 0x07;
  return ParseQuestion(copy);
}

bool sameQuestion(View answer, const Question& asked) {
  auto q = parseReplyQuestion(answer);
  return q && q->Name == asked.Name && q->Type == asked.Type && q->Class == asked.Class;
}

Bytes truncate(View answer) {
  if (auto q = parseReplyQuestion(answer)) {
    Bytes b(answer.begin(), answer.begin() + static_cast<ptrdiff_t>(q->End));
    b[2] |= 0x02;
    // The records after the question are cut off, so their three counts must be zero.
    for (size_t i = 6; i < 12; ++i) b[i] = 0;
    return b;
  }
  Bytes b(12, 0);
  for (size_t i = 0; i < 4 && i < answer.size(); ++i) b[i] = answer[i];
  b[2] |= 0x02;
  return b;
}

bool hasEDNS(View query) { return query.size() >= 12 && (query[10] != 0 || query[11] != 0); }

}  // namespace qvl::virozurav::detail

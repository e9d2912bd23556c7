/*
 * Pins down the stored form of the findings: which keys are written, in what order, and what
 * survives a round trip. One record with all its top-level members set feeds both the direct round
 * trip and the one through an alert. Records are compared by their encoded text, so a difference
 * in any written field shows up without a comparison operator for the structs.
 */
#include "autopsy/record.h"

#include "base/jsonf.h"

#include <gtest/gtest.h>

namespace qvl::autopsy {
namespace {

// Takes the parse result without checking it, so give it only valid RFC 3339 literals.
Time at(const char* text) { return *Time::ParseRFC3339(text); }

// Lists the top-level keys in the order the parsed JSON holds them. The order test needs a Json
// type that keeps insertion order; one that sorted its keys would put "addresses" first.
std::vector<std::string> keysOf(const std::string& text) {
  std::vector<std::string> keys;
  const auto j = jsonf::Json::parse(text);
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

// A record with every member set, sub-records included.
Autopsy full() {
  Autopsy a;
  a.Started = at("2026-03-01T10:00:00+01:00");
  a.Finished = at("2026-03-01T10:00:09+01:00");
  a.Answer = "read";
  a.Headline = "It read your browser's saved passwords.";
  a.Summary = {"s1"};
  a.Steps = {"change passwords"};
  a.Unsure = {"u1"};
  a.Leads = {"l1"};
  a.Sent = "sent";
  a.SentWhy = {"w1"};
  // Via, Name, Last and a few others stay unset on purpose: the full-record test checks that such
  // keys are still written.
  NetSend s;
  s.PID = 7;
  s.Image = "stealer";
  s.To = "203.0.113.9:443";
  s.First = at("2026-03-01T09:59:58Z");
  s.Bytes = 1 << 20;
  s.After = true;
  a.Sends = {s};
  a.ProcessStart = at("2026-03-01T09:59:00Z");
  a.BaitAt = at("2026-03-01T09:59:30Z");
  a.Reads = {{"chrome", "your Chrome", "browser", "/Users/a/Login Data", at("2026-03-01T09:59:31Z"), 2, 7, "/tmp/x",
              "it opened it"}};
  a.Watched = {{"chrome", "your Chrome", "", true, false, at("2026-03-01T08:00:00Z"), ""}};
  a.OpenFiles = {{"/Users/a/pw.txt", 7, "a bait (Passwords)"}};
  Staged st;
  st.Path = "/tmp/out.zip";
  st.Size = 99;
  st.Appeared = at("2026-03-01T09:59:40Z");
  st.Archive = "zip";
  // One entry with a What and one without, to show the optional key both present and absent.
  st.Entries = {{"Login Data", 40960, "a copy of your Chrome"}, {"x.txt", 3, ""}};
  st.More = 2;
  a.Staged = {st};
  a.StagedWhere = {"/tmp"};
  a.Unpacked = {{"/tmp/lib", 3, 4096}};
  a.Left = {"left1"};
  a.Addresses = {{"url", "https://x.example/p", "memory+file"}};
  // 5 << 32 is 21474836480, too large for 32 bits, so a narrowing anywhere on the way would change
  // it.
  a.MemoryScanned = int64_t{5} << 32;
  a.AttackerWallet = "bc1q";
  a.WalletNote = "note";
  a.Evidence = "/Library/x/evidence/1";
  a.MemoryImage = true;
  a.Notes = {"n1"};
  alerts::ClientFix c;
  c.Client = "Discord";
  c.Path = "/x/index.js";
  c.Found = "stock";
  a.Clients = {c};
  return a;
}

TEST(Record, EmptyWritesTimesAndAlwaysKeys) {
  // Six keys remain for an empty record: the four times, the answer and the headline.
  EXPECT_EQ(MarshalAutopsy(Autopsy{}),
            "{\n"
            "  \"started\": \"0001-01-01T00:00:00Z\",\n"
            "  \"finished\": \"0001-01-01T00:00:00Z\",\n"
            "  \"answer\": \"\",\n"
            "  \"headline\": \"\",\n"
            "  \"processStart\": \"0001-01-01T00:00:00Z\",\n"
            "  \"baitAt\": \"0001-01-01T00:00:00Z\"\n"
            "}");
}

TEST(Record, FullRecordKeepsOrderAndRoundTrips) {
  const std::string text = MarshalAutopsy(full());
  const std::vector<std::string> want = {
      "started",  "finished",  "answer",   "headline",    "summary",       "steps",          "unsure",
      "leads",    "sent",      "sentWhy",  "sends",       "processStart",  "baitAt",         "reads",
      "watched",  "openFiles", "staged",   "stagedWhere", "unpacked",      "left",           "addresses",
      "memoryScanned", "attackerWallet", "walletNote", "evidence", "memoryImage", "notes", "clients",
  };
  EXPECT_EQ(keysOf(text), want);

  Autopsy back;
  ASSERT_TRUE(UnmarshalAutopsy(text, back));
  // Encoding the decoded record again must give the same bytes, which covers the fields not
  // checked one by one.
  EXPECT_EQ(MarshalAutopsy(back), text);
  EXPECT_EQ(back.Started.RFC3339(), "2026-03-01T10:00:00+01:00");  // the zone is kept
  EXPECT_EQ(back.MemoryScanned, int64_t{5} << 32);

  // Sub-records: required keys always, optional ones only when set.
  const auto j = jsonf::Json::parse(text);
  EXPECT_EQ(j["staged"][0]["entries"][1].dump(), R"({"name":"x.txt","size":3})");
  EXPECT_FALSE(j["staged"][0].contains("heldOpen"));
  // Kind and Why are empty and Absent is false, so these three keys are missing while "watched"
  // and "since" stay.
  EXPECT_EQ(j["watched"][0].dump(),
            R"({"store":"chrome","name":"your Chrome","watched":true,"since":"2026-03-01T08:00:00Z"})");
  EXPECT_EQ(j["reads"][0]["count"], 2);
  EXPECT_EQ(j["sends"][0]["via"], "");
  EXPECT_EQ(j["sends"][0]["last"], "0001-01-01T00:00:00Z");
}

TEST(Record, DecodingErrors) {
  Autopsy a;
  // Text that breaks off is a syntax error; well-formed text with a string where a number belongs
  // is a type error. Callers can tell the two apart.
  EXPECT_TRUE(Is(UnmarshalAutopsy("{\"answer\": ", a).error(), jsonf::ErrSyntax));
  EXPECT_TRUE(Is(UnmarshalAutopsy("{\"memoryScanned\": \"x\"}", a).error(), jsonf::ErrType));
  // Unknown keys are ignored, keys match without case, null leaves a field.
  a.Headline = "kept";
  ASSERT_TRUE(UnmarshalAutopsy(R"({"ANSWER":"no-sign","headline":null,"other":1})", a));
  EXPECT_EQ(a.Answer, "no-sign");
  EXPECT_EQ(a.Headline, "kept");
}

TEST(Record, ThroughTheAlert) {
  const Autopsy a = full();
  alerts::Alert alert;
  alert.ID = "20260301-100000-abcd";
  alert.Autopsy = ToAlert(a);
  EXPECT_EQ(alert.Autopsy->Answer, "read");
  EXPECT_EQ(alert.Autopsy->Steps, a.Steps);
  EXPECT_EQ(alert.Autopsy->Evidence, a.Evidence);
  EXPECT_TRUE(alert.Autopsy->MemoryImage);
  EXPECT_EQ(alert.Autopsy->Finished, a.Finished);

  // Goes through the alert's stored text too, so members that the alert's record has no field of
  // its own for must survive being written and read back.
  alerts::Alert stored;
  ASSERT_TRUE(alerts::UnmarshalAlert(alerts::MarshalAlert(alert), stored));
  ASSERT_TRUE(stored.Autopsy);
  auto back = FromAlert(*stored.Autopsy);
  ASSERT_TRUE(back);
  EXPECT_EQ(MarshalAutopsy(*back), MarshalAutopsy(a));
}

}  // namespace
}  // namespace qvl::autopsy

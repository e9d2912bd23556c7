// The two records that cross between the detection engine and the autopsy:
// the case (what to examine) and the findings, which are stored inside the
// alert under "autopsy" and alone as autopsy.json in the evidence folder.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/alerts.h"
#include "autopsy/staged.h"
#include "baits/stores.h"
#include "base/error.h"
#include "base/timeval.h"
#include "config/config.h"
#include "procinfo/procinfo.h"

namespace qvl::autopsy {

// What to examine. The engine fills the catch's part; the service adds the
// person, the decoy files and the real stores before the run.
struct Case {
  std::string AlertID;  // names the evidence subfolder
  bool Test = false;    // a test: no memory image and no program copy
  uint32_t PID = 0;     // 0 for a genuine app that was kept running
  std::string Image;    // the caught program file; empty when unknown
  std::vector<uint32_t> Tree;    // descendants known at the catch
  std::vector<uint32_t> Frozen;  // frozen for this alert
  Time BaitAt;                   // the first decoy hit, else the alert time
  std::string Wallet;            // the attacker's wallet address
  std::string WalletNote;
  std::vector<procinfo::Conn> Conns;              // open at the catch
  config::UserInfo User;                          // the protected person
  std::map<std::string, std::string> BaitFiles;   // decoy file path to decoy name
  std::vector<baits::Store> Stores;               // the real secret stores on this machine
  bool NoBaitReads = false;                       // don't look for decoy contents
  std::map<uint32_t, std::string> Own;            // caught process that is a store's genuine app → store ID
  std::map<uint32_t, std::string> Running;        // running genuine app whose own store was used → store ID
  bool Blocked = false;                           // blocked from the network
  std::string Hijacked;                           // the decoy (store) ID of an app kept running
  std::string HijackedName;
};

// A file a caught process held open.
struct FileSeen {
  std::string Path;  // "path"
  uint32_t PID = 0;  // "pid"
  std::string What;  // "what", omitted when empty
};

// An address the program was sending to.
struct Address {
  std::string Kind;   // "kind": "url", "telegram-bot", "discord-webhook" or "connection"
  std::string Value;  // "value"
  std::string Where;  // "where": "memory", "file", "memory+file" or "connection"
};

// An open of a real store.
struct StoreRead {
  std::string Store;  // "store"
  std::string Name;   // "name"
  std::string Kind;   // "kind"
  std::string Path;   // "path"
  Time At;            // "at"
  int Count = 0;      // "count", omitted when 0
  uint32_t PID = 0;   // "pid", omitted when 0
  std::string Image;  // "image", omitted when empty
  std::string How;    // "how"
};

// Whether a real store was watched.
struct StoreWatch {
  std::string Store;     // "store"
  std::string Name;      // "name"
  std::string Kind;      // "kind", omitted when empty
  bool Watched = false;  // "watched"
  bool Absent = false;   // "absent", omitted when false
  Time Since;            // "since"
  std::string Why;       // "why", omitted when empty
};

// One destination the caught processes sent to.
struct NetSend {
  uint32_t PID = 0;        // "pid"
  std::string Image;       // "image"
  std::string Via;         // "via"
  std::string To;          // "to": address and port
  std::string Name;        // "name": host name
  bool LAN = false;        // "lan"
  bool UDP = false;        // "udp"
  Time First;              // "first"
  Time Last;               // "last"
  int64_t Bytes = 0;       // "bytes"
  int64_t Conns = 0;       // "conns"
  bool After = false;      // "after": it sent after the point measured from
  int64_t BytesAfter = 0;  // "bytesAfter"
  Time Since;              // "since": the point measured from
};

// The findings. Times are always written (a zero time as the zero time);
// the other members marked so are left out when empty.
struct Autopsy {
  Time Started;                          // "started"
  Time Finished;                         // "finished": zero while it runs
  std::string Answer;                    // "answer": "read", "no-sign" or "cannot-tell"
  std::string Headline;                  // "headline"
  std::vector<std::string> Summary;      // "summary"
  std::vector<std::string> Steps;        // "steps"
  std::vector<std::string> Unsure;       // "unsure"
  std::vector<std::string> Leads;        // "leads"
  std::string Sent;                      // "sent": "sent", "nothing" or "cannot-tell"
  std::vector<std::string> SentWhy;      // "sentWhy"
  std::vector<NetSend> Sends;            // "sends"
  Time ProcessStart;                     // "processStart"
  Time BaitAt;                           // "baitAt"
  std::vector<StoreRead> Reads;          // "reads": oldest first
  std::vector<StoreWatch> Watched;       // "watched"
  std::vector<FileSeen> OpenFiles;       // "openFiles": at most 300
  std::vector<autopsy::Staged> Staged;   // "staged"
  std::vector<std::string> StagedWhere;  // "stagedWhere"
  std::vector<autopsy::Unpacked> Unpacked;  // "unpacked"
  std::vector<std::string> Left;         // "left"
  std::vector<Address> Addresses;        // "addresses"
  int64_t MemoryScanned = 0;             // "memoryScanned": bytes read
  std::string AttackerWallet;            // "attackerWallet"
  std::string WalletNote;                // "walletNote"
  std::string Evidence;                  // "evidence": the evidence folder
  bool MemoryImage = false;              // "memoryImage"
  std::vector<std::string> Notes;        // "notes"
  std::vector<alerts::ClientFix> Clients;  // "clients": added by the service
};

// The stored form (two-blank indent, no final newline) and decoding over a
// record (unknown keys ignored; a syntax error told apart from a wrong type).
std::string MarshalAutopsy(const Autopsy& a);
Status UnmarshalAutopsy(std::string_view text, Autopsy& a);

// The same findings as the alert keeps them, and back.
alerts::Autopsy ToAlert(const Autopsy& a);
Result<Autopsy> FromAlert(const alerts::Autopsy& a);

}  // namespace qvl::autopsy

// How the autopsy's findings are stored: one field table per record, in the
// order the findings are written.
#include "autopsy/record.h"

#include "alerts/tables.h"
#include "base/jsonf.h"

namespace qvl::jsonf {

// Declares one TableOf specialization per record, with the record's own name as kName. All are
// declared before the first table body, because a specialization must be declared before anything
// makes the compiler instantiate it, and some records hold others: Staged has ArchiveEntry members
// and Autopsy has nearly all the rest.
#define QVL_AUTOPSY_TABLE(T)                  \
  template <>                                 \
  struct TableOf<autopsy::T> {                \
    static constexpr const char* kName = #T;  \
    static const Table<autopsy::T>& Get();    \
  };
QVL_AUTOPSY_TABLE(ArchiveEntry)
QVL_AUTOPSY_TABLE(Staged)
QVL_AUTOPSY_TABLE(Unpacked)
QVL_AUTOPSY_TABLE(FileSeen)
QVL_AUTOPSY_TABLE(Address)
QVL_AUTOPSY_TABLE(StoreRead)
QVL_AUTOPSY_TABLE(StoreWatch)
QVL_AUTOPSY_TABLE(NetSend)
QVL_AUTOPSY_TABLE(Autopsy)
#undef QVL_AUTOPSY_TABLE

using namespace autopsy;
// Marks a field whose key is left out when its value is empty: a zero number, false, an empty text
// or an empty list. Fields without it are written whatever they hold.
constexpr Mode kOmit = Mode::OmitEmpty;

// An entry of 3 bytes named x.txt with nothing in What is stored as {"name":"x.txt","size":3}.
const Table<ArchiveEntry>& TableOf<ArchiveEntry>::Get() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. C++ makes this first initialization safe when threads race to it. The other tables work
  // the same way.
  static const Table<ArchiveEntry> t = {
      F("name", &ArchiveEntry::Name),
      F("size", &ArchiveEntry::Size),
      F("what", &ArchiveEntry::What, kOmit),
  };
  return t;
}

const Table<Staged>& TableOf<Staged>::Get() {
  // A missing "heldOpen" means false and a missing "more" means 0, which are what a fresh Staged
  // should be read as.
  static const Table<Staged> t = {
      F("path", &Staged::Path),
      F("size", &Staged::Size),
      F("appeared", &Staged::Appeared),
      F("heldOpen", &Staged::HeldOpen, kOmit),
      F("what", &Staged::What, kOmit),
      F("archive", &Staged::Archive, kOmit),
      F("entries", &Staged::Entries, kOmit),
      F("more", &Staged::More, kOmit),
      F("saved", &Staged::Saved, kOmit),
  };
  return t;
}

const Table<Unpacked>& TableOf<Unpacked>::Get() {
  static const Table<Unpacked> t = {
      F("dir", &Unpacked::Dir),
      F("files", &Unpacked::Files),
      F("size", &Unpacked::Size),
  };
  return t;
}

const Table<FileSeen>& TableOf<FileSeen>::Get() {
  static const Table<FileSeen> t = {
      F("path", &FileSeen::Path),
      F("pid", &FileSeen::PID),
      F("what", &FileSeen::What, kOmit),
  };
  return t;
}

const Table<Address>& TableOf<Address>::Get() {
  static const Table<Address> t = {
      F("kind", &Address::Kind),
      F("value", &Address::Value),
      F("where", &Address::Where),
  };
  return t;
}

const Table<StoreRead>& TableOf<StoreRead>::Get() {
  static const Table<StoreRead> t = {
      F("store", &StoreRead::Store), F("name", &StoreRead::Name),         F("kind", &StoreRead::Kind),
      F("path", &StoreRead::Path),   F("at", &StoreRead::At),             F("count", &StoreRead::Count, kOmit),
      F("pid", &StoreRead::PID, kOmit), F("image", &StoreRead::Image, kOmit), F("how", &StoreRead::How),
  };
  return t;
}

const Table<StoreWatch>& TableOf<StoreWatch>::Get() {
  // "watched" is written even when false, so a store that wasn't watched is stated outright;
  // "absent" appears only when true.
  static const Table<StoreWatch> t = {
      F("store", &StoreWatch::Store),         F("name", &StoreWatch::Name),
      F("kind", &StoreWatch::Kind, kOmit),    F("watched", &StoreWatch::Watched),
      F("absent", &StoreWatch::Absent, kOmit), F("since", &StoreWatch::Since),
      F("why", &StoreWatch::Why, kOmit),
  };
  return t;
}

const Table<NetSend>& TableOf<NetSend>::Get() {
  // Nothing is optional here: a send without a last time still writes the zero time, and one
  // without a Via writes "".
  static const Table<NetSend> t = {
      F("pid", &NetSend::PID),     F("image", &NetSend::Image), F("via", &NetSend::Via),
      F("to", &NetSend::To),       F("name", &NetSend::Name),   F("lan", &NetSend::LAN),
      F("udp", &NetSend::UDP),     F("first", &NetSend::First), F("last", &NetSend::Last),
      F("bytes", &NetSend::Bytes), F("conns", &NetSend::Conns), F("after", &NetSend::After),
      F("bytesAfter", &NetSend::BytesAfter), F("since", &NetSend::Since),
  };
  return t;
}

// Times are written even when zero; the rest of the optional members are
// left out when empty.
const Table<Autopsy>& TableOf<Autopsy>::Get() {
  // The order of these lines is the order of the keys in the stored text. A key renamed here no
  // longer matches records stored earlier, whose old key would then be ignored on reading.
  static const Table<Autopsy> t = {
      F("started", &Autopsy::Started),
      F("finished", &Autopsy::Finished),
      F("answer", &Autopsy::Answer),
      F("headline", &Autopsy::Headline),
      F("summary", &Autopsy::Summary, kOmit),
      F("steps", &Autopsy::Steps, kOmit),
      F("unsure", &Autopsy::Unsure, kOmit),
      F("leads", &Autopsy::Leads, kOmit),
      F("sent", &Autopsy::Sent, kOmit),
      F("sentWhy", &Autopsy::SentWhy, kOmit),
      F("sends", &Autopsy::Sends, kOmit),
      F("processStart", &Autopsy::ProcessStart),
      F("baitAt", &Autopsy::BaitAt),
      F("reads", &Autopsy::Reads, kOmit),
      F("watched", &Autopsy::Watched, kOmit),
      F("openFiles", &Autopsy::OpenFiles, kOmit),
      F("staged", &Autopsy::Staged, kOmit),
      F("stagedWhere", &Autopsy::StagedWhere, kOmit),
      F("unpacked", &Autopsy::Unpacked, kOmit),
      F("left", &Autopsy::Left, kOmit),
      F("addresses", &Autopsy::Addresses, kOmit),
      F("memoryScanned", &Autopsy::MemoryScanned, kOmit),
      F("attackerWallet", &Autopsy::AttackerWallet, kOmit),
      F("walletNote", &Autopsy::WalletNote, kOmit),
      F("evidence", &Autopsy::Evidence, kOmit),
      F("memoryImage", &Autopsy::MemoryImage, kOmit),
      F("notes", &Autopsy::Notes, kOmit),
      F("clients", &Autopsy::Clients, kOmit),
  };
  return t;
}

}  // namespace qvl::jsonf

namespace qvl::autopsy {

std::string MarshalAutopsy(const Autopsy& a) { return jsonf::Marshal(a); }

// Decodes over what the record already holds, so pass a fresh one unless old values are meant to
// remain.
Status UnmarshalAutopsy(std::string_view text, Autopsy& a) { return jsonf::Unmarshal(text, a); }

// Crosses by way of the JSON form instead of copying member by member, so the key names in the
// tables are what ties the two records together.
alerts::Autopsy ToAlert(const Autopsy& a) {
  alerts::Autopsy out;
  // Every member of the encoding is one the alert's record accepts (it keeps
  // what it has no field for), so this cannot fail.
  (void)jsonf::Codec<alerts::Autopsy>::Get(jsonf::Encode(a), out, "autopsy");
  return out;
}

// The way back starts from a default record, so keys the alert lacks keep their defaults. Here an
// error can happen and is handed on, since an alert may hold a value of the wrong type.
Result<Autopsy> FromAlert(const alerts::Autopsy& a) {
  Autopsy out;
  if (auto s = jsonf::DecodeInto(jsonf::Codec<alerts::Autopsy>::Put(a), out); !s) return std::unexpected(s.error());
  return out;
}

}  // namespace qvl::autopsy

// Decoy paths in mixed case, and what both the engine's decoy test and the
// watch must say of names that differ from a decoy's only in letter case:
// names are case-sensitive here, so only the exact spelling is the decoy
// (planting keeps case twins away from decoys).
#pragma once

#include <string>
#include <vector>

namespace qvl::eswatch::casetable {

inline const std::vector<std::string> kCaseDecoys = {
    "/Users/Ann/Documents/Passwords.txt",
    "/Users/ann/Library/Keychains/LOGIN.keychain-db",
    "/Users/ann/Wallets/Ünïcode Seed.txt",
};

struct CaseRow {
  std::string path;
  bool decoy;
};

inline const std::vector<CaseRow> kCaseTable = {
    {"/Users/Ann/Documents/Passwords.txt", true},
    {"/users/ann/documents/passwords.txt", false},
    {"/USERS/ANN/DOCUMENTS/PASSWORDS.TXT", false},
    {"/Users/Ann/Documents/passwords.txt", false},
    {"/Users/ann/Documents/Passwords.txt", false},
    {"/Users/Ann/Documents/Passwords.txt.bak", false},
    {"/Users/ann/Library/Keychains/LOGIN.keychain-db", true},
    {"/Users/ann/Library/Keychains/login.keychain-db", false},
    {"/Users/ann/Wallets/Ünïcode Seed.txt", true},
    {"/Users/ann/Wallets/ÜNÏCODE SEED.TXT", false},
    {"/Users/ann/Wallets/ünïcode seed.txt", false},
    {"/Users/ann/Wallets/Unicode Seed.txt", false},
};

}  // namespace qvl::eswatch::casetable

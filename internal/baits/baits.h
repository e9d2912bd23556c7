// Decoys: the fake person every decoy speaks of, and the contents that make
// decoy files look real. The content generators themselves are declared in
// content.h (text and binary files), sqlite.h (the database file writer) and
// browserdb.h (browser databases).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace qvl::baits {

// The persona and content context: one made-up person whose details appear in
// every decoy, plus the canary tokens some decoys embed. Drawn once and kept in
// the state file so that every decoy tells the same story.
struct Gen {
  std::string First;  // given name
  std::string Last;   // surname
  std::string Email;  // personal e-mail address
  std::string User;   // user name used for logins
  int Year = 0;       // birth year, 1980 to 1999 when drawn here
  // Canary tokens by kind ("web", "aws_keys", ...) to that token's data fields
  // ("url"; "id", "secret", "region"). Never stored with the persona.
  std::map<std::string, std::map<std::string, std::string>> Canary;

  // The persona as stored: "first", "last", "email", "user" and "year" (the
  // year as decimal text). A new map every call.
  std::map<std::string, std::string> Persona() const;

  // One made-up password in one of three forms.
  std::string password() const;
  // n words of the recovery-phrase word list, drawn independently.
  std::vector<std::string> seed(int n) const;
};

// A fresh random persona with an empty canary map.
Gen NewGen();

// The persona rebuilt from its stored form. A map without "first" gives a
// fresh random persona (which the caller then stores); with "first" present
// the four texts are taken as they are (missing keys give empty text) and the
// year is read as a decimal number, keeping a random year when it is not one.
Gen GenFromPersona(const std::map<std::string, std::string>& stored);

// A content generator: the bytes of one decoy file for the persona. Never
// fails, never touches a file.
using GenFunc = std::function<std::string(const Gen&)>;

}  // namespace qvl::baits

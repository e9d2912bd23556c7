// The fixed locations of everything the system owns, the one rule for
// comparing paths, the check of a file-name part and the refusing open.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/files.h"

namespace qvl::paths {

// Where the fixed locations are rooted: "" (the real system) by default; tests
// move every location under a temporary folder.
inline std::function<std::string()> Root = [] { return std::string(); };

inline constexpr std::string_view kSupportDir = "/Library/Application Support/Brisvane";
inline constexpr std::string_view kAppBundle = "/Applications/QVL.app";

std::string SupportDir();
std::string DataDir();
std::string InstallDir();
std::string InstalledCLI();
std::string InstalledService();  // the same file as InstalledCLI
std::string AppBundle();
std::string InstalledApp();
std::string ConfigFile();
std::string StateFile();
std::string SecretsFile();
std::string AlertsDir();
std::string EvidenceDir();
std::string LogFile();
std::string TestFile();
std::string TestPhoneFile();
std::string ClipboardTestFile();
std::string AppDir();
std::string AppWelcomedFile();
std::string TourFile();
std::string WhatsNewFile();
std::string PublicDir();
std::string PublicStatusFile();

// Lexically cleaned with the case kept: no repeated slashes, no "." parts,
// ".." resolved against the text, no trailing slash but for the root; ""
// becomes ".".
std::string Lexical(std::string_view path);
// The form paths are compared and kept in sets by: Lexical, with the case
// and every byte of the names kept, since names that differ only in case,
// normalisation or a trailing dot are different files on this system.
std::string Clean(std::string_view path);
bool Same(std::string_view a, std::string_view b);
// The path lies strictly inside the folder, compared as Clean does; an empty
// folder is no one's parent.
bool Under(std::string_view path, std::string_view dir);

// The naming rules for one part of a decoy path the person types.
Status WinName(std::string_view part);

// The cause of every refusal of OpenRegular.
inline const Error ErrNotOrdinary = Error::Sentinel("not an ordinary file", ErrKind::Refusal);

// Opens a path for reading only if, once its links are resolved, it is an
// ordinary file outside the device folders. No link may appear in the path at
// open time. A path of PATH_MAX bytes or more is opened in steps, and none of
// its parts past the first PATH_MAX bytes may be a link. Refusals are
// "open <path>: not an ordinary file".
Result<File> OpenRegular(const std::string& path);

// "%x:%x" of the device and inode of the path itself (a final link is not
// followed); none when the path can't be examined.
std::optional<std::string> FileID(const std::string& path);

}  // namespace qvl::paths

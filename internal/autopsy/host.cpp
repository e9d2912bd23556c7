/*
 * Connects an autopsy run to the live machine by filling its options with the real process, path
 * and folder lookups.
 */
#include "autopsy/run.h"
#include "config/config.h"
#include "paths/paths.h"
#include "procinfo/procinfo.h"

namespace qvl::autopsy {

RunOptions HostOptions(bool memoryImage) {
  RunOptions o;
  o.StartedAt = procinfo::StartedAt;
  o.OpenFiles = procinfo::OpenFiles;
  o.ReadMemory = [](uint32_t pid, int64_t limit, const std::function<bool(uint64_t, std::string_view)>& fn) {
    // The bytes live just for this call, so fn must copy what it wants to keep. Its result is
    // passed back to ReadMemory.
    return procinfo::ReadMemory(pid, limit, [&](uint64_t at, std::string bytes) { return fn(at, bytes); });
  };
  o.WorkingDir = procinfo::WorkingDir;
  o.UserID = procinfo::UserID;
  o.CodeFiles = procinfo::CodeFiles;
  o.StagingDirs = [](const Case& c) { return DefaultStagingDirs(c.User); };
  o.StartupDirs = [](const Case& c) { return StartupDirs(c.User); };
  o.EvidenceDir = paths::EvidenceDir();
  o.MemoryImage = memoryImage;
  return o;
}

}  // namespace qvl::autopsy

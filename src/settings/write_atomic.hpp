#pragma once

#include <filesystem>

#include "settings/app_settings.hpp"

namespace nw {

// Replaces settings.json through "settings.json.{pid}.tmp" and a rename, so readers in
// either process see the old or the new file; falls back to writing in place. Both
// files get mode 0600, the folder 0700. A symbolic link at the file, the temporary
// file or the folder is never written through. Failures are logged, not returned: the
// caller keeps its in-memory copy.
void write_atomic(const std::filesystem::path& path, const AppSettings& settings);

std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// Removes the temporary files of writers that died between writing and renaming them
// (their process is gone); those of live writers, the sidecar's included, stay.
void remove_abandoned_temporaries(const std::filesystem::path& path);

}  // namespace nw

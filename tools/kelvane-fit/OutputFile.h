#pragma once
// Files the tool writes are written beside their final name and renamed
// over it only once complete, so a full disk or a killed process never
// leaves a truncated file where a good one was.

#include <filesystem>
#include <span>
#include <string>

namespace kelvane::fit {

// A temporary file beside `target`, created exclusively; empty path and a
// message when the folder takes no new file.
std::filesystem::path MakeTempBeside(const std::filesystem::path& target, std::string& error);

// Flushes `temp` to disk and renames it over `target`; on failure removes
// `temp`, leaves `target` as it was and answers false with a message.
bool CommitTemp(const std::filesystem::path& temp, const std::filesystem::path& target, std::string& error);

// Removes from `folder` the temporaries that MakeTempBeside made for the
// files `names` and a killed process left behind: regular files of this
// user named "." + name + "." + six characters of mkstemp's, nothing else
// (a link is not followed). Only for a folder no live writer uses.
void RemoveLeftoverTemps(const std::filesystem::path& folder, std::span<const char* const> names);

// Writes `content` to `path` through a temporary file; false with a message.
bool WriteFileAtomically(const std::filesystem::path& path, const std::string& content, std::string& error);

}  // namespace kelvane::fit

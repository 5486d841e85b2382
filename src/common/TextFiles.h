#pragma once
// Text output of the run files: numbers in the classic "C" locale whatever
// the host has set, wide run-file names handed over as UTF-8.

#include <fstream>
#include <string>

namespace kelvane {

// Opens `path` for writing, truncating it; the stream stays closed when the
// name is not valid Unicode or the file cannot be created.
void OpenTextOutput(std::ofstream& out, const std::wstring& path);

// Reads a whole file; false when it cannot be opened.
bool ReadTextFile(const std::wstring& path, std::string& text);

// Replaces `path` with `text` through a temporary file in the same folder
// that is flushed to disk and then renamed over it, so a crash or a full disk
// leaves either the old file or the new one, never a part. False when the
// new file could not be written, with the reason in `why`; the old one is
// then untouched.
bool ReplaceFileAtomically(const std::wstring& path, const std::string& text, std::string* why = nullptr);

// Removes the temporary files of replacements of `path` that a killed
// process left behind. Only for a caller that alone writes `path`.
void RemoveLeftoverTemporaries(const std::wstring& path);

}  // namespace kelvane

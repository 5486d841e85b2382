/*
 * Puts result files in place so that the target name changes from the old content to the new in
 * one step. The content goes into a temporary file in the same folder, made by MakeTempBeside,
 * which CommitTemp flushes to disk and renames over the target; WriteFileAtomically does all of
 * this for a string. RemoveLeftoverTemps clears the temporary files that an interrupted run left
 * behind.
 */
#include "OutputFile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

namespace kelvane::fit {

namespace fs = std::filesystem;

namespace {

std::string Why(const fs::path& path, const char* what)
{
    return path.string() + ": " + what + ": " + std::strerror(errno);
}

}  // namespace

fs::path MakeTempBeside(const fs::path& target, std::string& error)
{
    // a dot name, so that a left-over temporary file never looks like a result
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    // mkstemp overwrites the X's in place, so it needs a writable buffer: out/results.json gives a
    // name like out/.results.json.a1B2c3.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = Why(target, "cannot be written");
        return {};
    }
    // mkstemp makes 0600; a result gets the mode any new file would get
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so the old one is put back at once; 022 gives the
    // file mode 0644.
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    return fs::path(name.data());
}

void RemoveLeftoverTemps(const fs::path& folder, std::span<const char* const> names)
{
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr)
        return;
    const uid_t user = geteuid();
    auto mkstempSuffix = [](std::string_view s) {
        return s.size() == 6 && std::all_of(s.begin(), s.end(), [](char c) {
                   return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
               });
    };
    while (const dirent* entry = readdir(dir)) {
        const std::string_view name = entry->d_name;
        const bool ours = std::any_of(names.begin(), names.end(), [&](const char* target) {
            const std::string_view t = target;
            // The eight extra characters are the two dots and the six of the suffix; testing the
            // length first also keeps the indexing in bounds.
            return name.size() == t.size() + 8 && name[0] == '.' && name.substr(1, t.size()) == t &&
                   name[t.size() + 1] == '.' && mkstempSuffix(name.substr(t.size() + 2));
        });
        struct stat st {};
        if (ours && fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            st.st_uid == user)
            unlinkat(dirfd(dir), entry->d_name, 0);
    }
    closedir(dir);
}

bool CommitTemp(const fs::path& temp, const fs::path& target, std::string& error)
{
    // The data must reach the disk before the rename, or a crash could leave the target name on an
    // incomplete file.
    const int fd = open(temp.c_str(), O_RDONLY);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0)
        close(fd);
    if (!synced || std::rename(temp.c_str(), target.c_str()) != 0) {
        error = Why(target, "cannot be written");
        unlink(temp.c_str());
        return false;
    }
    return true;
}

bool WriteFileAtomically(const fs::path& path, const std::string& content, std::string& error)
{
    const fs::path temp = MakeTempBeside(path, error);
    if (temp.empty())
        return false;
    const int fd = open(temp.c_str(), O_WRONLY | O_TRUNC);
    bool ok = fd >= 0;
    for (std::size_t done = 0; ok && done < content.size();) {
        // write may take only part of the data: after 4096 of 10000 bytes the next call starts at
        // byte 4096.
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    if (!ok)
        error = Why(path, "cannot be written");
    // Some file systems report a failed write only at close. The close also runs after an earlier
    // failure, whose message `ok` then protects.
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        error = Why(path, "cannot be written");
    }
    if (!ok) {
        unlink(temp.c_str());
        return false;
    }
    return CommitTemp(temp, path, error);
}

}  // namespace kelvane::fit

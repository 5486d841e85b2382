#include "OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = Why(target, "cannot be written");
        return {};
    }
    // mkstemp makes 0600; a result gets the mode any new file would get
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    return fs::path(name.data());
}

bool CommitTemp(const fs::path& temp, const fs::path& target, std::string& error)
{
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
        const ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    if (!ok)
        error = Why(path, "cannot be written");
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

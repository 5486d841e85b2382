/*
 * Takes and gives up a non-blocking flock on a file in the run folder, and words a warning about
 * who else can write there. Acquire opens, locks and then checks the file, keeping the descriptor
 * and path that Release later needs to unlink and unlock it. The warning works from the folder's
 * stat alone and shares no state with the lock.
 */
#include "host/RunFolderLock.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Paths.h"

namespace kelvane {

RunFolderLock::Result RunFolderLock::Acquire(const std::wstring& folder, std::string& holder)
{
    // An object holds at most one lock, so a second call gives up the first even if it then fails.
    Release();
    const auto path = WideToUtf8(RunFilePath(folder, kFileName));
    if (!path)
        return Result::Unavailable;
    // A holder removes the file when it ends, so the file just locked may
    // already be unlinked: then try again on the one now at the path.
    for (int attempt = 0; attempt < 100; ++attempt) {
        bool writable = true;
        // No O_TRUNC here: until the lock is won, the file may hold another process's pid.
        int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EACCES) {
            // flock also works on a read-only descriptor, so a file we may not write can still be
            // locked, only without our pid.
            writable = false;
            fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (fd < 0)
            return errno == ELOOP ? Result::Link : Result::Unavailable;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EWOULDBLOCK) {
                char text[32] = {};
                // "4711\n" gives holder "4711"; an empty file gives an empty holder.
                const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
                holder = n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
                while (!holder.empty() && (holder.back() == '\n' || holder.back() == ' '))
                    holder.pop_back();
            }
            ::close(fd);
            return error == EWOULDBLOCK ? Result::InUse : Result::Unavailable;
        }
        struct stat locked {}, named {};
        if (::fstat(fd, &locked) == 0 && ::lstat(path->c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino) {
            // Emptied first, since "981\n" written over "12345\n" would leave "981\n5\n".
            if (writable && ::ftruncate(fd, 0) == 0) {
                const std::string pid = std::to_string(::getpid()) + "\n";
                [[maybe_unused]] const ssize_t n = ::pwrite(fd, pid.data(), pid.size(), 0);
            }
            m_fd = fd;
            m_path = *path;
            return Result::Held;
        }
        ::close(fd);
    }
    return Result::Unavailable;
}

void RunFolderLock::Release()
{
    if (m_fd < 0)
        return;
    // Unlinked while still locked: whoever opens the path next gets a new file.
    ::unlink(m_path.c_str());
    ::close(m_fd);
    // Makes a repeated call, or the destructor's, do nothing.
    m_fd = -1;
    m_path.clear();
}

std::string FolderAccessWarning(const std::wstring& folder)
{
    const auto name = WideToUtf8(folder);
    struct stat st {};
    if (!name || ::stat(name->c_str(), &st) != 0)
        return {};
    const char* risk = "; its files can be changed or replaced while the fit runs (none is opened through a "
                       "symbolic link, so the fit writes nowhere else): fit in a folder of your own to be sure of them";
    // Ownership is tested first, so a foreign folder open to everyone gets only this message.
    if (st.st_uid != ::geteuid())
        return "the run folder " + *name + " belongs to another user (uid " + std::to_string(st.st_uid) +
               ", the fit runs as uid " + std::to_string(::geteuid()) + ")" + risk;
    if ((st.st_mode & S_IWOTH) != 0)
        return "the run folder " + *name + " is writable by every user" + risk;
    return {};
}

}  // namespace kelvane

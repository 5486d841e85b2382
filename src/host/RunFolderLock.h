#pragma once
// One fit per run folder: an advisory lock (flock) on the lock file
// kelvane.lock in the folder, held by the fit that writes there and
// released when it ends or its process dies.

#include <string>

namespace kelvane {

class RunFolderLock {
public:
    static constexpr wchar_t kFileName[] = L"kelvane.lock";

    enum class Result {
        Held,        // this fit holds the folder
        InUse,       // another process holds it; `holder` says which when it can
        Unavailable,  // no lock can be had (no folder, or not writable): nothing is held
        Link          // kelvane.lock is a symbolic link, which is never followed
    };

    RunFolderLock() = default;
    ~RunFolderLock() { Release(); }
    RunFolderLock(const RunFolderLock&) = delete;
    RunFolderLock& operator=(const RunFolderLock&) = delete;

    Result Acquire(const std::wstring& folder, std::string& holder);
    // Removes the lock file and releases the lock; nothing when none is held.
    void Release();
    bool Held() const { return m_fd >= 0; }

private:
    int m_fd = -1;
    std::string m_path;
};

// Why the folder's files may be changed by someone else while a fit writes
// them (the folder belongs to another user, or every user may write in it),
// or empty. Only a warning: no file is opened through a link, so the fit
// writes nowhere else, and shared group folders stay usable.
std::string FolderAccessWarning(const std::wstring& folder);

}  // namespace kelvane

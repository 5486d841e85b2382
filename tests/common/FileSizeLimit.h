#pragma once
// Holds the soft file-size limit of this process (and of the processes it
// starts) at `bytes`, so that a write past it fails part-way with EFBIG, as
// on a full disk, for root too. With `ignoreSignal` false the processes it
// starts get SIGXFSZ's default, as from a shell, and must ignore it themselves.
#include <signal.h>
#include <sys/resource.h>

namespace kelvane::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes, bool ignoreSignal = true)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        // ignored: the write fails instead; the disposition is inherited across exec
        m_handler = signal(SIGXFSZ, ignoreSignal ? SIG_IGN : SIG_DFL);
        rlimit limit = m_previous;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &m_previous);
        signal(SIGXFSZ, m_handler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit m_previous{};
    sighandler_t m_handler;
};

}  // namespace kelvane::test

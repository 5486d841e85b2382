#pragma once
// Holds the soft file-size limit of this process (and of the processes it
// starts) at `bytes`, so that a write past it fails part-way with EFBIG, as
// on a full disk, for root too.
#include <signal.h>
#include <sys/resource.h>

namespace kelvane::test {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &m_previous);
        m_handler = signal(SIGXFSZ, SIG_IGN);  // the write fails instead; inherited across exec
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

#include "common/TextFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <locale>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "common/Paths.h"

namespace kelvane {

void OpenTextOutput(std::ofstream& out, const std::wstring& path)
{
    out.imbue(std::locale::classic());
    if (const auto name = WideToUtf8(path))
        out.open(*name, std::ios::out | std::ios::trunc);
}

bool ReadTextFile(const std::wstring& path, std::string& text)
{
    const auto name = WideToUtf8(path);
    if (!name)
        return false;
    std::ifstream in(*name, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream content;
    content << in.rdbuf();
    text = content.str();
    return !in.bad();
}

namespace {

bool WriteAll(int fd, const std::string& text)
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool ReplaceFileAtomically(const std::wstring& path, const std::string& text)
{
    const auto name = WideToUtf8(path);
    if (!name)
        return false;
    // A name of our own beside the target (the rename must not cross file
    // systems), created exclusively with the usual mode under the umask.
    static std::atomic<unsigned> counter{0};
    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = *name + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = WriteAll(fd, text) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok)
        ok = std::rename(temp.c_str(), name->c_str()) == 0;
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

}  // namespace kelvane

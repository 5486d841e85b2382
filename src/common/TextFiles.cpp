#include "common/TextFiles.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <locale>
#include <sstream>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Paths.h"

namespace kelvane {

void OpenTextOutput(std::ofstream& out, const std::wstring& path)
{
    out.imbue(std::locale::classic());
    const auto name = WideToUtf8(path);
    if (!name)
        return;
    // Never through a symbolic link, which another user could plant in a folder
    // both can write: the file is opened without following one, checked to be a
    // regular file, and the stream opens that very file by its descriptor.
    const int fd = ::open(name->c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return;
    struct stat opened {};
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode))
        out.open("/proc/self/fd/" + std::to_string(fd), std::ios::out | std::ios::trunc);
    ::close(fd);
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

namespace {

constexpr char kTemporaryMark[] = ".tmp.";

// Whether `name` is one of the temporary names below for `target`:
// the target, ".tmp.", the process id, ".", a counter.
bool IsTemporaryOf(const std::string& name, const std::string& target)
{
    const std::string head = target + kTemporaryMark;
    if (name.compare(0, head.size(), head) != 0)
        return false;
    const std::string tail = name.substr(head.size());
    const auto dot = tail.find('.');
    auto digits = [](const std::string& t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string::npos;
    };
    return dot != std::string::npos && digits(tail.substr(0, dot)) && digits(tail.substr(dot + 1));
}

std::string Failed(const std::string& what, int error)
{
    return what + ": " + std::generic_category().message(error);
}

}  // namespace

bool ReplaceFileAtomically(const std::wstring& path, const std::string& text, std::string* why)
{
    std::string ignored;
    std::string& reason = why ? *why : ignored;
    const auto name = WideToUtf8(path);
    if (!name) {
        reason = "the file name is not valid Unicode";
        return false;
    }
    // A name of our own beside the target (the rename must not cross file
    // systems), created exclusively with the usual mode under the umask.
    static std::atomic<unsigned> counter{0};
    int fd = -1;
    std::string temp;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = *name + kTemporaryMark + std::to_string(::getpid()) + "." + std::to_string(counter++);
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) {
            reason = Failed("cannot create a temporary file beside it", errno);
            return false;
        }
    }
    if (fd < 0) {
        reason = "cannot create a temporary file beside it: every name is taken";
        return false;
    }
    bool ok = WriteAll(fd, text);
    if (!ok)
        reason = Failed("cannot write it", errno);
    if (ok && ::fsync(fd) != 0) {
        reason = Failed("cannot flush it to disk", errno);
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        reason = Failed("cannot write it", errno);
        ok = false;
    }
    if (ok && std::rename(temp.c_str(), name->c_str()) != 0) {
        reason = Failed("cannot rename the new file over it", errno);
        ok = false;
    }
    if (!ok)
        ::unlink(temp.c_str());
    return ok;
}

void RemoveLeftoverTemporaries(const std::wstring& path)
{
    const auto name = WideToUtf8(path);
    if (!name)
        return;
    const std::filesystem::path target(*name);
    const std::string base = target.filename().string();
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(target.parent_path(), ec))
        if (IsTemporaryOf(entry.path().filename().string(), base) && entry.is_regular_file(ec))
            std::filesystem::remove(entry.path(), ec);
}

}  // namespace kelvane

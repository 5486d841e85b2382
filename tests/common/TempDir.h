/*
 * Gives a test a private folder and small helpers to fill it and to read back what was written. A
 * TempDir owns its folder, so paths taken from it are stale once it is destroyed. The free
 * functions keep no state and work on paths from elsewhere too.
 */
#pragma once
// A fresh folder under the system's temporary folder, removed with its
// contents when the test ends.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace kelvane::test {

class TempDir {
public:
    TempDir()
    {
        // mkdtemp overwrites the six X's in place and so needs a writable string. If it fails,
        // m_path stays empty and the destructor removes nothing.
        std::string pattern = (std::filesystem::temp_directory_path() / "kelvane-test-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr)
            m_path = pattern;
    }
    ~TempDir()
    {
        // Taking an error code keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        if (!m_path.empty())
            std::filesystem::remove_all(m_path, ignored);
    }
    // A copy would remove the folder while the other object still uses it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }
    std::wstring Wide() const { return m_path.wstring(); }
    std::filesystem::path File(const std::string& name) const { return m_path / name; }

private:
    std::filesystem::path m_path;
};

inline std::string ReadFile(const std::filesystem::path& path)
{
    // A file that cannot be opened reads as an empty string, so a test that must tell the two
    // apart checks existence itself.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The lines of a text, without their line ends.
inline std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The files in the folder whose names begin with `prefix`.
inline std::vector<std::filesystem::path> FilesStartingWith(const std::filesystem::path& folder,
                                                            const std::string& prefix)
{
    std::vector<std::filesystem::path> found;
    // rfind from position 0 can match only at the start of the name. Subfolders are not searched,
    // and the order of the results is unspecified.
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind(prefix, 0) == 0)
            found.push_back(e.path());
    return found;
}

inline void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    // The temporary stream closes at the end of the statement, so the text is handed over before a
    // reader opens the file. Earlier content is replaced.
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace kelvane::test

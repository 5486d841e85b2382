#pragma once
// Run-file names: the host's folder, '/', a fixed file name. Wide strings
// are UTF-32 on Linux and are handed to the file system as UTF-8.

#include <optional>
#include <string>

namespace kelvane {

inline std::wstring RunFilePath(const std::wstring& folder, const wchar_t* name)
{
    return folder + L"/" + name;
}

// UTF-8 of a UTF-32 string; none when it holds a value that is no Unicode
// scalar (a surrogate or a value past U+10FFFF), so such a name opens nothing.
inline std::optional<std::string> WideToUtf8(const std::wstring& wide)
{
    std::string out;
    out.reserve(wide.size());
    for (wchar_t wc : wide) {
        const auto c = static_cast<unsigned long>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            if (c >= 0xD800 && c <= 0xDFFF)
                return std::nullopt;
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace kelvane

#include "host/Options.h"

#include <algorithm>
#include <cstring>

namespace kelvane {

namespace {

bool AllZero(const unsigned char* bytes, std::size_t count)
{
    return std::all_of(bytes, bytes + count, [](unsigned char b) { return b == 0; });
}

}  // namespace

std::string ReadOptions(const KelvaneOptions* given, KelvaneOptions& options)
{
    options = KelvaneOptions{};
    if (given == nullptr)
        return {};
    const auto* bytes = reinterpret_cast<const unsigned char*>(given);
    const uint32_t size = given->Size;
    if (size == 0) {
        if (AllZero(bytes, kFirstOptionsSize))
            return {};
        return "KelvaneOptions.Size is 0: set it to sizeof(KelvaneOptions) (" + std::to_string(sizeof(KelvaneOptions)) +
               " bytes in this version)";
    }
    if (size < kFirstOptionsSize)
        return "KelvaneOptions.Size is " + std::to_string(size) + ", less than any version of the record (at least " +
               std::to_string(kFirstOptionsSize) + " bytes)";
    if (size > sizeof(KelvaneOptions) && !AllZero(bytes + sizeof(KelvaneOptions), size - sizeof(KelvaneOptions)))
        return "KelvaneOptions of a newer version (" + std::to_string(size) + " bytes) sets options this library (" +
               std::to_string(sizeof(KelvaneOptions)) + " bytes) does not have";
    std::memcpy(&options, given, std::min<std::size_t>(size, sizeof(KelvaneOptions)));
    options.Size = sizeof(KelvaneOptions);
    if (options.Reserved != 0)
        return "KelvaneOptions.Reserved must be 0";
    if (options.FastScoring != 0 && options.FastScoring != 1)
        return "KelvaneOptions.FastScoring is " + std::to_string(options.FastScoring) + ": it must be 0 or 1";
    if (options.Spare != 0)
        return "KelvaneOptions.Spare must be 0";
    return {};
}

}  // namespace kelvane

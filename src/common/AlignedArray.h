#pragma once
// An owned, fixed-size array on a chosen byte boundary, allocated once and
// released by its owner. Allocation failure is an answer, not an exception,
// so set-up code can report it.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

namespace kelvane {

template <typename T, std::size_t Alignment>
class AlignedArray {
    static_assert(std::is_trivially_copyable_v<T>, "plain numeric storage only");
    static_assert((Alignment & (Alignment - 1)) == 0 && Alignment >= alignof(T));

public:
    AlignedArray() = default;
    AlignedArray(const AlignedArray&) = delete;
    AlignedArray& operator=(const AlignedArray&) = delete;
    AlignedArray(AlignedArray&& other) noexcept : m_data(other.m_data), m_size(other.m_size)
    {
        other.m_data = nullptr;
        other.m_size = 0;
    }
    AlignedArray& operator=(AlignedArray&& other) noexcept
    {
        if (this != &other) {
            Release();
            m_data = other.m_data;
            m_size = other.m_size;
            other.m_data = nullptr;
            other.m_size = 0;
        }
        return *this;
    }
    ~AlignedArray() { Release(); }

    // Replaces the contents with `count` zeroed entries. False (and empty)
    // when the memory cannot be had.
    bool Allocate(std::size_t count)
    {
        Release();
        if (count == 0)
            return true;
        if (count > (static_cast<std::size_t>(-1) - Alignment) / sizeof(T))
            return false;
        std::size_t bytes = count * sizeof(T);
        bytes = (bytes + Alignment - 1) / Alignment * Alignment;  // aligned_alloc wants a multiple
        void* p = std::aligned_alloc(Alignment, bytes);
        if (p == nullptr)
            return false;
        std::memset(p, 0, bytes);
        m_data = static_cast<T*>(p);
        m_size = count;
        return true;
    }

    void Release()
    {
        std::free(m_data);
        m_data = nullptr;
        m_size = 0;
    }

    T* data() { return m_data; }
    const T* data() const { return m_data; }
    std::size_t size() const { return m_size; }
    T& operator[](std::size_t i) { return m_data[i]; }
    const T& operator[](std::size_t i) const { return m_data[i]; }

private:
    T* m_data = nullptr;
    std::size_t m_size = 0;
};

}  // namespace kelvane

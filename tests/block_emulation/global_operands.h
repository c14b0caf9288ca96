#pragma once

// The global-memory operands of the problem being run, as the driver allocated them: every
// ld.global, st.global, cp.async source and semaphore access of the emulated kernel must lie
// within the bytes of one of them. An access that does not (into a guard zone, past the last
// row, through a stray pointer) is a fault naming the address and the nearest operand, and is
// not carried out.
//
// The driver registers and removes operands while no block runs; the blocks' threads only look
// up, so the lookup takes no lock.

#include "tests/block_emulation/block_runtime.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <vector>

namespace qv_emulation {

struct GlobalOperand {
    uintptr_t begin, end;
    const char* name;
};

class GlobalOperands {
public:
    void add(const void* data, std::size_t bytes, const char* name)
    {
        const GlobalOperand operand{address(data), address(data) + bytes, name};
        operands_.insert(std::upper_bound(operands_.begin(), operands_.end(), operand, by_begin), operand);
    }
    void remove(const void* data)
    {
        operands_.erase(std::remove_if(operands_.begin(), operands_.end(),
                                       [&](const GlobalOperand& o) { return o.begin == address(data); }),
                        operands_.end());
    }
    void clear()
    {
        operands_.clear();
    }

    // Whether [p, p + bytes) lies within one operand; if not, records a fault and returns false.
    bool check(const void* p, std::size_t bytes, const char* what) const
    {
        const uintptr_t a = address(p);
        // The last operand that begins at or before a.
        auto it = std::upper_bound(operands_.begin(), operands_.end(), GlobalOperand{a, a, nullptr}, by_begin);
        if (it != operands_.begin() && a + bytes <= std::prev(it)->end) {
            return true;
        }
        report(a, bytes, what);
        return false;
    }

private:
    static uintptr_t address(const void* p)
    {
        return reinterpret_cast<uintptr_t>(p);
    }
    static bool by_begin(const GlobalOperand& x, const GlobalOperand& y)
    {
        return x.begin < y.begin;
    }

    void report(uintptr_t a, std::size_t bytes, const char* what) const
    {
        // Nothing is mapped in the first 64 KiB: an access there went through a null pointer.
        if (a < 0x10000) {
            fault("%s of %zu bytes at %p: outside every operand, through a null pointer", what, bytes,
                  reinterpret_cast<const void*>(a));
            return;
        }
        const GlobalOperand* nearest = nullptr;
        uintptr_t distance = UINTPTR_MAX;
        for (const GlobalOperand& o : operands_) {
            const uintptr_t d = a < o.begin ? o.begin - a : a + bytes > o.end ? a + bytes - o.end : 0;
            if (d < distance) {
                distance = d;
                nearest = &o;
            }
        }
        const void* p = reinterpret_cast<const void*>(a);
        if (nearest == nullptr) {
            fault("%s of %zu bytes at %p: no operand is registered", what, bytes, p);
        } else {
            char where[160];
            const std::size_t size = nearest->end - nearest->begin;
            if (a < nearest->begin) {
                std::snprintf(where, sizeof(where), "%zu bytes before %s (%zu bytes)", std::size_t(nearest->begin - a),
                              nearest->name, size);
            } else if (a >= nearest->end) {
                std::snprintf(where, sizeof(where), "%zu bytes past the end of %s (%zu bytes)",
                              std::size_t(a - nearest->end), nearest->name, size);
            } else {
                std::snprintf(where, sizeof(where), "at byte %zu of %s (%zu bytes), running past its end",
                              std::size_t(a - nearest->begin), nearest->name, size);
            }
            fault("%s of %zu bytes at %p: outside every operand, %s", what, bytes, p, where);
        }
    }

    std::vector<GlobalOperand> operands_;  // sorted by begin; they do not overlap
};

inline GlobalOperands& global_operands()
{
    static GlobalOperands operands;
    return operands;
}

// A global access of `bytes` at p, as the device requires it: aligned to its size (16 bytes at
// most) and within one operand. Each violation is a fault; the access may be carried out only
// when it lies within an operand.
inline bool global_access_allowed(const void* p, std::size_t bytes, const char* what)
{
    if (reinterpret_cast<uintptr_t>(p) % std::min<std::size_t>(bytes, 16) != 0) {
        fault("%s of %zu bytes at %p: misaligned", what, bytes, p);
    }
    return global_operands().check(p, bytes, what);
}

// The bytes beside an emulated operand that no operand holds: an access up to that far past
// it is a fault, not a read of the operand that follows it.
constexpr std::size_t kOperandGapBytes = 4096;

// Host memory for an operand, followed by kOperandGapBytes that no other allocation holds.
template <typename T>
struct OperandAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlignment{256};

    OperandAllocator() = default;
    template <typename U>
    OperandAllocator(const OperandAllocator<U>&)
    {
    }
    T* allocate(std::size_t count)
    {
        return static_cast<T*>(::operator new(count * sizeof(T) + kOperandGapBytes, kAlignment));
    }
    void deallocate(T* p, std::size_t)
    {
        ::operator delete(p, kAlignment);
    }
    template <typename U>
    bool operator==(const OperandAllocator<U>&) const
    {
        return true;
    }
    template <typename U>
    bool operator!=(const OperandAllocator<U>&) const
    {
        return false;
    }
};

template <typename T>
using OperandVector = std::vector<T, OperandAllocator<T>>;

}  // namespace qv_emulation

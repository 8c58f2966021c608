// Tables of millions of small records that one call builds and drops (the snapshot check's memo,
// nodes and keys): a std::vector whose allocator maps a large table straight from the kernel and
// asks for transparent huge pages, so the table is faulted in 2 MiB at a time rather than 4 KiB. In a
// virtual machine each fault costs microseconds, and a table of 100 MB takes 25,000 of them.
// A small table comes from malloc as before; without huge pages (the system's setting, or no room)
// the mapping simply stays in small pages. Only what is written is ever backed by memory (a huge page
// at a time).
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <vector>

namespace kit {

template <class T>
struct LargePageAllocator {
  using value_type = T;
  static constexpr std::size_t kLargeTable = std::size_t{4} << 20;  // bytes from which a table is mapped
  static constexpr std::size_t kHugePage = std::size_t{2} << 20;

  LargePageAllocator() = default;
  template <class U>
  LargePageAllocator(const LargePageAllocator<U> &) {}

  T *allocate(std::size_t count) {
    if (count > (std::numeric_limits<std::size_t>::max() - kHugePage) / sizeof(T)) throw std::bad_alloc();
    std::size_t bytes = count * sizeof(T);
    if (bytes < kLargeTable) {
      void *memory = std::malloc(bytes ? bytes : 1);
      if (!memory) throw std::bad_alloc();
      return static_cast<T *>(memory);
    }
    void *memory = mmap(nullptr, mapped(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::bad_alloc();
    madvise(memory, mapped(bytes), MADV_HUGEPAGE);  // a hint: refused, the table is mapped as before
    return static_cast<T *>(memory);
  }

  void deallocate(T *table, std::size_t count) noexcept {
    std::size_t bytes = count * sizeof(T);
    if (bytes < kLargeTable)
      std::free(table);
    else
      munmap(table, mapped(bytes));
  }

  template <class U>
  bool operator==(const LargePageAllocator<U> &) const noexcept { return true; }
  template <class U>
  bool operator!=(const LargePageAllocator<U> &) const noexcept { return false; }

 private:
  static std::size_t mapped(std::size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }
};

template <class T>
using LargeTable = std::vector<T, LargePageAllocator<T>>;

// The same hint for a large buffer allocated elsewhere (a bytes object filled in place): the whole
// huge pages inside it are asked for as huge pages. Nothing else of the mapping changes.
inline void prefer_huge_pages(void *buffer, std::size_t bytes) {
  constexpr std::uintptr_t kHugePage = LargePageAllocator<char>::kHugePage;
  if (bytes < LargePageAllocator<char>::kLargeTable) return;
  std::uintptr_t start = reinterpret_cast<std::uintptr_t>(buffer), end = start + bytes;
  std::uintptr_t first = (start + kHugePage - 1) / kHugePage * kHugePage, last = end / kHugePage * kHugePage;
  if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

// One object that lives as long as the process, a table read at random on every call (a module's
// memo of recent lookups): placed on 2 MiB boundaries in memory mapped from the kernel, with
// transparent huge pages asked for, so that its reads take one or two entries of the address
// translation cache rather than one per 4 KiB page. Where the mapping fails it comes from new.
template <class T>
T *make_in_huge_pages() {
  constexpr std::uintptr_t kHugePage = LargePageAllocator<char>::kHugePage;
  const std::size_t bytes = (sizeof(T) + kHugePage - 1) / kHugePage * kHugePage;
  void *memory = mmap(nullptr, bytes + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return new T();
  std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(memory) + kHugePage - 1) / kHugePage * kHugePage;
  madvise(reinterpret_cast<void *>(start), bytes, MADV_HUGEPAGE);  // a hint, as above
  return new (reinterpret_cast<void *>(start)) T();
}

}  // namespace kit

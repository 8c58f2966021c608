// Makes fork() safe for the sanitized test run, under the address sanitizer runtime of GCC 12.
//
// That runtime's allocator, thread registry and stack depot keep locks of their own that fork()
// takes no part in. A process forked while another thread holds one of them is a copy in which the
// lock stays taken, and the copy's first allocation that needs it waits for ever: a thread that
// join() has already let go of still frees its caches under those locks as it tears itself down,
// so a test that joins a thread and then forks (a parallel call, a process pool) hangs now and then
// on a busy machine. Later runtimes take the three locks around fork() themselves; this library,
// preloaded after the runtime, does the same from at-fork handlers, with the runtime's own lock
// functions found by name in its symbol table (they are not exported). With a runtime that lacks
// any of them it installs nothing, and fork() is as the runtime makes it.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

// 1 once the handlers are installed, for the sanitized run's tests to see.
extern "C" {
__attribute__((visibility("default"))) int skelda_asan_fork_installed = 0;
}

namespace {

using Step = void (*)();

struct RuntimeLock {
  const char *lock_name, *unlock_name;
  Step lock, unlock;
};

// In the order the later runtimes take them before a fork; let go in the other order after it. The
// allocator's lock is the one of its size classes and its large blocks alone: a thread that ends frees
// its last blocks under a lock of its own and then asks the allocator for room, so taking that lock
// too, after the allocator's, would wait on a thread that waits on us. The child never needs it, its
// one thread being one that has its own caches.
RuntimeLock runtime_locks[] = {
    {"_ZN6__lsan18LockThreadRegistryEv", "_ZN6__lsan20UnlockThreadRegistryEv", nullptr, nullptr},
    {"_ZN6__lsan13LockAllocatorEv", "_ZN6__lsan15UnlockAllocatorEv", nullptr, nullptr},
    {"_ZN11__sanitizer17StackDepotLockAllEv", "_ZN11__sanitizer19StackDepotUnlockAllEv", nullptr, nullptr},
};
constexpr int kLocks = sizeof(runtime_locks) / sizeof(runtime_locks[0]);

void take_runtime_locks() {
  for (const RuntimeLock &l : runtime_locks) l.lock();
}

void release_runtime_locks() {
  for (int i = kLocks - 1; i >= 0; --i) runtime_locks[i].unlock();
}

// The runtime's file, mapped for reading its section table; empty when it cannot be.
struct MappedFile {
  const char *data = nullptr;
  size_t size = 0;
  explicit MappedFile(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > 0) {
      void *map = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (map != MAP_FAILED) {
        data = static_cast<const char *>(map);
        size = static_cast<size_t>(st.st_size);
      }
    }
    close(fd);
  }
  ~MappedFile() {
    if (data) munmap(const_cast<char *>(data), size);
  }
  bool holds(uint64_t offset, uint64_t length) const { return offset <= size && length <= size - offset; }
};

// Sets `out` to the loaded address of the function defined in the file under `name`.
void note_if_named(const char *name, uintptr_t address, const char *wanted, Step &out) {
  if (std::strcmp(name, wanted) == 0) out = reinterpret_cast<Step>(address);
}

// Reads the file's static symbol table; `base` is where the runtime is loaded. `probe_name` is an
// exported function whose loaded address `probe` is known: finding it at base + its value shows
// that the table and the base agree.
bool find_lock_functions(const char *path, uintptr_t base, const char *probe_name, uintptr_t probe) {
  MappedFile file(path);
  if (!file.data || !file.holds(0, sizeof(Elf64_Ehdr))) return false;
  const auto *header = reinterpret_cast<const Elf64_Ehdr *>(file.data);
  if (std::memcmp(header->e_ident, ELFMAG, SELFMAG) != 0 || header->e_ident[EI_CLASS] != ELFCLASS64 ||
      header->e_shentsize != sizeof(Elf64_Shdr) ||
      !file.holds(header->e_shoff, uint64_t{header->e_shnum} * sizeof(Elf64_Shdr)))
    return false;
  const auto *sections = reinterpret_cast<const Elf64_Shdr *>(file.data + header->e_shoff);
  bool probe_agrees = false;
  for (unsigned s = 0; s < header->e_shnum; ++s) {
    const Elf64_Shdr &table = sections[s];
    if (table.sh_type != SHT_SYMTAB || table.sh_link >= header->e_shnum || table.sh_entsize != sizeof(Elf64_Sym) ||
        !file.holds(table.sh_offset, table.sh_size))
      continue;
    const Elf64_Shdr &names = sections[table.sh_link];
    if (!file.holds(names.sh_offset, names.sh_size) || names.sh_size == 0 ||
        file.data[names.sh_offset + names.sh_size - 1] != '\0')
      continue;
    const auto *symbols = reinterpret_cast<const Elf64_Sym *>(file.data + table.sh_offset);
    for (uint64_t i = 0; i < table.sh_size / sizeof(Elf64_Sym); ++i) {
      const Elf64_Sym &symbol = symbols[i];
      if (ELF64_ST_TYPE(symbol.st_info) != STT_FUNC || symbol.st_shndx == SHN_UNDEF || symbol.st_name >= names.sh_size)
        continue;
      const char *name = file.data + names.sh_offset + symbol.st_name;
      const uintptr_t address = base + symbol.st_value;
      if (std::strcmp(name, probe_name) == 0) probe_agrees = address == probe;
      for (RuntimeLock &l : runtime_locks) {
        note_if_named(name, address, l.lock_name, l.lock);
        note_if_named(name, address, l.unlock_name, l.unlock);
      }
    }
  }
  if (!probe_agrees) return false;
  for (const RuntimeLock &l : runtime_locks)
    if (!l.lock || !l.unlock) return false;
  return true;
}

__attribute__((constructor)) void install_fork_handlers() {
  const char *probe_name = "__asan_init";
  void *probe = dlsym(RTLD_DEFAULT, probe_name);
  Dl_info info;
  link_map *runtime = nullptr;
  if (!probe || !dladdr1(probe, &info, reinterpret_cast<void **>(&runtime), RTLD_DL_LINKMAP) || !runtime ||
      !info.dli_fname)
    return;
  if (find_lock_functions(info.dli_fname, runtime->l_addr, probe_name, reinterpret_cast<uintptr_t>(probe)) &&
      pthread_atfork(take_runtime_locks, release_runtime_locks, release_runtime_locks) == 0)
    skelda_asan_fork_installed = 1;
}

}  // namespace

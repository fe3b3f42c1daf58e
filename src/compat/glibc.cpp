// Functions of glibc releases after 2.34 that the static libraries call:
// libgcc's unwinder looks up the exception tables through _dl_find_object
// (2.35), libstdc++'s random_device can draw from arc4random (2.36), and
// expat takes its hash salt from arc4random_buf (2.36). Defined here, the self-contained tool binds to
// these instead and starts on glibc 2.34 (RHEL 9, Ubuntu 22.04) and later.
// Linked into that build only.
#include <dlfcn.h>
#include <link.h>
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>

namespace {

struct Search {
  const char* Address = nullptr;
  dl_find_object* Result = nullptr;
  bool Found = false;
};

// The loaded object whose segments hold the address: its mapped span and its
// exception table, as _dl_find_object reports them.
int findObject(dl_phdr_info* info, size_t /*size*/, void* data) {
  auto* search = static_cast<Search*>(data);
  // The loader gives the object's base as a number.
  char* base = reinterpret_cast<char*>(info->dlpi_addr);  // NOLINT(performance-no-int-to-ptr)
  char* start = nullptr;
  char* end = nullptr;
  bool inside = false;
  void* exceptionTable = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    char* from = base + segment.p_vaddr;
    if (segment.p_type == PT_LOAD) {
      char* to = from + segment.p_memsz;
      start = start == nullptr ? from : std::min(start, from, std::less<>());
      end = std::max(end, to, std::less<>());
      inside = inside || (std::less_equal<>()(from, search->Address) && std::less<>()(search->Address, to));
    } else if (segment.p_type == PT_GNU_EH_FRAME) {
      exceptionTable = from;
    }
  }
  if (!inside) return 0;
  *search->Result = dl_find_object{};
  search->Result->dlfo_map_start = start;
  search->Result->dlfo_map_end = end;
  search->Result->dlfo_eh_frame = exceptionTable;
  search->Found = true;
  return 1;
}

}  // namespace

extern "C" int _dl_find_object(void* address, dl_find_object* result) noexcept {
  Search search{static_cast<const char*>(address), result, false};
  dl_iterate_phdr(findObject, &search);
  return search.Found ? 0 : -1;
}

// As glibc's: never fails; without a random source the process ends.
extern "C" void arc4random_buf(void* buffer, size_t size) noexcept {
  auto* bytes = static_cast<unsigned char*>(buffer);
  size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(bytes + got, size - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      std::abort();
    }
  }
}

extern "C" uint32_t arc4random() noexcept {
  uint32_t value = 0;
  arc4random_buf(&value, sizeof value);
  return value;
}

// Argon2's working memory as anonymous mappings, unmapped at once when a stretch ends.
#include "velm/core/auth/argon2_memory.hpp"

#include <cstdint>

#include <argon2.h>
#include <sys/mman.h>

namespace velm::core {

namespace {

// Transparent huge pages: a fresh mapping of 4 KiB pages costs one fault per page (about a
// third more time per stretch than reused heap memory); 2 MiB pages make the faults few and
// the stretch as fast as on warm heap memory. The mapping is therefore aligned to and sized in
// whole huge pages, so the kernel can back all of it with them where it allows huge pages.
constexpr size_t kHugePage = size_t{2} << 20;

size_t whole_huge_pages(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

int allocate_argon2_memory(uint8_t** memory, size_t bytes) {
  *memory = nullptr;
  if (bytes == 0 || bytes > SIZE_MAX - 2 * kHugePage) return ARGON2_MEMORY_ALLOCATION_ERROR;
  const size_t length = whole_huge_pages(bytes);
  // One huge page more than needed, so that an aligned stretch of `length` lies inside; the
  // rest on either side is given back at once.
  void* mapped =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  auto* const start = static_cast<uint8_t*>(mapped);
  const auto address = reinterpret_cast<uintptr_t>(start);
  auto* const aligned = start + ((kHugePage - address % kHugePage) % kHugePage);
  auto* const end = start + length + kHugePage;
  if (aligned > start) munmap(start, static_cast<size_t>(aligned - start));
  if (end > aligned + length) munmap(aligned + length, static_cast<size_t>(end - aligned - length));
  // Only advice: where the kernel gives no huge pages the memory works as ordinary pages.
  madvise(aligned, length, MADV_HUGEPAGE);
  *memory = aligned;
  return ARGON2_OK;
}

void free_argon2_memory(uint8_t* memory, size_t bytes) {
  if (memory == nullptr) return;
  munmap(memory, whole_huge_pages(bytes));
}

}  // namespace velm::core

// Argon2's working memory: fresh and zeroed for each stretch, and gone from the process as
// soon as it is given back.
#include "velm/core/auth/argon2_memory.hpp"

#include <cerrno>
#include <cstdint>
#include <vector>

#include <argon2.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

namespace velm::core {
namespace {

// True while every page of [memory, memory + bytes) is mapped in this process.
bool mapped(const uint8_t* memory, size_t bytes) {
  const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> residency((bytes + page - 1) / page);
  return mincore(const_cast<uint8_t*>(memory), bytes, residency.data()) == 0;
}

TEST(Argon2Memory, FreshZeroedMemoryThatLeavesTheProcessWhenGivenBack) {
  for (const size_t bytes : {size_t{1024}, size_t{19'456} * 1024, size_t{65'536} * 1024}) {
    SCOPED_TRACE(bytes);
    uint8_t* memory = nullptr;
    ASSERT_EQ(allocate_argon2_memory(&memory, bytes), ARGON2_OK);
    ASSERT_NE(memory, nullptr);
    EXPECT_EQ(memory[0], 0);
    EXPECT_EQ(memory[bytes / 2], 0);
    EXPECT_EQ(memory[bytes - 1], 0);
    memory[0] = memory[bytes - 1] = 0xa5;
    EXPECT_TRUE(mapped(memory, bytes));
    free_argon2_memory(memory, bytes);
    EXPECT_FALSE(mapped(memory, bytes)) << "freed Argon2 memory stayed in the process";
  }
}

TEST(Argon2Memory, RefusesWhatCannotBeMapped) {
  for (const size_t bytes : {size_t{0}, SIZE_MAX, SIZE_MAX / 2}) {
    SCOPED_TRACE(bytes);
    uint8_t* memory = reinterpret_cast<uint8_t*>(&memory);
    EXPECT_EQ(allocate_argon2_memory(&memory, bytes), ARGON2_MEMORY_ALLOCATION_ERROR);
    EXPECT_EQ(memory, nullptr);
  }
  free_argon2_memory(nullptr, 1024);  // nothing to give back
}

}  // namespace
}  // namespace velm::core

// Argon2's working memory (19 MiB per stretch with the credential costs, up to 256 MiB for the
// costliest slot a peer may advertise), handed to libargon2 through its allocation callbacks.
// Each stretch gets memory of its own that goes back to the system when the stretch ends: the
// C heap would keep every freed block in the heap of the thread that ran the stretch, so each
// blocking-pool thread would hold a whole stretch's memory for the rest of the process. One
// platform backend defines both functions.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velm::core {

// libargon2's allocate_cbk: `bytes` of fresh zeroed memory in *memory. ARGON2_OK, or
// ARGON2_MEMORY_ALLOCATION_ERROR (and *memory null) when the system refuses. Any thread.
int allocate_argon2_memory(uint8_t** memory, size_t bytes);

// libargon2's free_cbk: gives back memory allocate_argon2_memory returned for the same `bytes`
// (libargon2 has already wiped it). Null does nothing. Any thread.
void free_argon2_memory(uint8_t* memory, size_t bytes);

}  // namespace velm::core

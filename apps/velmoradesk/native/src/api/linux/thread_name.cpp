#include "thread_name.hpp"

#include <pthread.h>

#include <cstring>

namespace velm::bridge {

void set_current_thread_name(const char* name) noexcept {
  char cut[16] = {};
  std::strncpy(cut, name, sizeof cut - 1);
  pthread_setname_np(pthread_self(), cut);
}

}  // namespace velm::bridge

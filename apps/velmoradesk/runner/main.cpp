// Placeholder entry point: reports the version and the parts of the system built so far.
#include <cstdio>

int main() {
  std::printf(
      "VelmoraDesk %s\n"
      "Built so far: the wire-protocol, transport, connectivity and credential libraries.\n"
      "The desktop program itself (core, UI and window) is not built yet.\n",
      VELM_VERSION);
  return 0;
}

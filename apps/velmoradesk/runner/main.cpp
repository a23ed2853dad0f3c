// Placeholder entry point: reports the version and the parts of the system built so far.
#include <cstdio>

int main() {
  std::printf(
      "VelmoraDesk %s\n"
      "Built so far: the native core (wire protocol, transport, connectivity, credentials,\n"
      "session set-up and sessions between devices).\n"
      "Media streaming, the bridge, the UI and its window are not built yet.\n",
      VELM_VERSION);
  return 0;
}

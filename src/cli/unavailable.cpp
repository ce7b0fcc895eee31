// Handlers whose flow this build does not carry: they set up logging like every handler, then
// say so and fail.
#include <cstdio>
#include <string>

#include "cli/commands.hpp"

namespace kvo {
namespace {

int notAvailable(const Args& args, const char* name) {
  if (!setupLogging(args)) return -1;
  std::fprintf(stderr, "kvo_open_thread: %s is not available in this build\n", name);
  return -1;
}

}  // namespace

// upgrade.cpp carries these three once it builds; take them out of here when it joins kvo_cli.
int updateFunc(const Args& args) { return notAvailable(args, "update"); }
int bootloaderFunc(const Args& args) { return notAvailable(args, "bootloader"); }
int seFunc(const Args& args) { return notAvailable(args, "se"); }
int radiotestFunc(const Args& args) { return notAvailable(args, "radiotest"); }

}  // namespace kvo

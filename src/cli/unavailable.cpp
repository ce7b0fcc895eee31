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

int radiotestFunc(const Args& args) { return notAvailable(args, "radiotest"); }

}  // namespace kvo

// libFuzzer target: any argument vector for the command-line parser. Input: the arguments
// separated by NUL bytes. The parser must end with a record or an outcome of exit status 0 or 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> argv;
  while (!input.empty() && argv.size() < 64) {
    const auto end = input.find('\0');
    argv.emplace_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const auto result = kvo::parseArgs(argv);
  if (const auto* outcome = std::get_if<kvo::ParseOutcome>(&result)) {
    const bool help = outcome->exitCode == 0 && !outcome->out.empty() && outcome->err.empty();
    const bool usage = outcome->exitCode == 2 && outcome->out.empty() && outcome->err.starts_with("usage: ");
    if (!help && !usage) std::abort();
  }
  return 0;
}

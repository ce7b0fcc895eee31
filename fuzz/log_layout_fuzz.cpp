// libFuzzer target: any text as a log record layout and a message. Input: layout, a NUL byte,
// message. Parsing and formatting must end without a crash, a hang or an unbounded allocation,
// and a layout the log takes must write its record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/kvo_aux.hpp"
#include "common/kvo_aux/log_layout.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto split = input.find('\0');
  const std::string_view layout = input.substr(0, split);
  const std::string_view message = split == std::string_view::npos ? "" : input.substr(split + 1);

  std::string why;
  const auto parsed = kvo::LogLayout::parse(layout, &why);
  if (!parsed) return 0;
  kvo::LogRecordData record;
  record.level = kvo::LOG_ERROR;
  record.message = message;
  record.created = 1709647629.0423453;
  record.thread = 140000000000;
  // A %c that does not fit is reported on stderr per record; keep the fuzzer's output readable.
  if (!parsed->format(record, &why)) return 0;
  if (kvo::kvoLogConfigure(kvo::LOG_NOTSET, layout, std::string("/dev/null"))) {
    kvo::kvoLogWrite(kvo::LOG_ERROR, message);
    kvo::kvoLogWrite(73, message);
  }
  return 0;
}

// Captures the process-wide log in a temporary file for the life of the object, so a test can
// compare the records it caused. Each record reads back as "LEVEL:message" (messages may hold
// newlines, hex dumps do), or "THREAD|LEVEL:message" with withThreadName, for code that logs from
// a worker thread too. The log goes back to its start state on destruction.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/kvo_aux.hpp"

namespace kvo::test {

class LogCapture {
 public:
  explicit LogCapture(int threshold = LOG_DEBUG, bool withThreadName = false) {
    std::string pattern = (std::filesystem::temp_directory_path() / "kvo_log_XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("LogCapture: cannot create a temporary file");
    ::close(fd);
    _path = pattern;
    const std::string layout = withThreadName ? "%(threadName)s|%(levelname)s:%(message)s" : "%(levelname)s:%(message)s";
    if (!kvoLogConfigure(threshold, std::string(MARK) + layout, _path)) {
      std::filesystem::remove(_path);
      throw std::runtime_error("LogCapture: the log refused the capture file");
    }
  }
  ~LogCapture() {
    kvoLogReset();
    std::error_code ignored;
    std::filesystem::remove(_path, ignored);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Records written since creation or the last clear(), oldest first.
  std::vector<std::string> records() const {
    const std::string text = content().substr(_offset);
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < text.size()) {
      // Every record starts with the mark at the start of a line.
      if (text.compare(pos, MARK.size(), MARK) != 0) {
        throw std::runtime_error("LogCapture: unexpected text in the log: " + text.substr(pos));
      }
      pos += MARK.size();
      std::size_t end = text.find("\n" + std::string(MARK), pos);
      if (end == std::string::npos) end = text.size();
      std::string record = text.substr(pos, end - pos);
      if (!record.empty() && record.back() == '\n') record.pop_back();
      out.push_back(std::move(record));
      pos = end == text.size() ? end : end + 1;
    }
    return out;
  }

  // Forgets the records written so far.
  void clear() { _offset = content().size(); }

  const std::string& path() const { return _path; }

 private:
  static constexpr std::string_view MARK = "~~";

  std::string content() const {
    std::ifstream in(_path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string _path;
  std::size_t _offset = 0;
};

}  // namespace kvo::test

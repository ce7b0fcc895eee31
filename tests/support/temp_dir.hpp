// A fresh directory for one test, removed at the end.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/kvo_aux.hpp"

namespace kvo::test {

// The name joins the process id and a counter, so process 4242 gets kvo_test_4242_0, then
// kvo_test_4242_1, and neither parallel processes nor two objects in one test share a directory.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    _path = std::filesystem::temp_directory_path() /
            ("kvo_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    // An earlier process with the same id may have left its directory behind.
    std::filesystem::remove_all(_path);
    std::filesystem::create_directories(_path);
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing from the destructor.
    std::filesystem::remove_all(_path, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string file(const std::string& name) const { return (_path / name).string(); }
  std::string write(const std::string& name, ByteView bytes) const {
    std::ofstream out(file(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file(name);
  }
  Bytes read(const std::string& name) const {
    // A missing file reads as empty Bytes.
    std::ifstream in(file(name), std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path _path;
};

}  // namespace kvo::test

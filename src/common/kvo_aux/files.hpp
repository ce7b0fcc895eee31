// Whole files read within a limit, the one policy for every file the tool takes in: an image or
// package, the list of known bridges, a secret. The system's part (opening, one read) is the
// platform's (kvo_platform.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/kvo_aux/bytes.hpp"
#include "common/kvo_aux/interrupt.hpp"
#include "common/kvo_platform.hpp"

namespace kvo {

// A whole file read within a limit: a regular file, a pipe or FIFO, or a character device that
// reads like a file. Never more than limit bytes are held: a regular file whose size passes the
// limit is refused before any of it is read, anything else as soon as it has given limit + 1
// bytes. stop ends a wait for a FIFO's writer or for its data (INTERRUPTED).
struct FileRead {
  enum Outcome { READ, FAILED, TOO_LARGE, INTERRUPTED };
  Outcome outcome = READ;
  Bytes data;                         // READ: the whole file
  std::string reason;                 // FAILED: the system's reason ("Is a directory")
  std::optional<std::uint64_t> size;  // TOO_LARGE: the file's size when known before reading
};
FileRead readWholeFile(const std::string& path, std::uint64_t limit, const StopSource& stop = {});

// A small file that holds a secret (at most 64 KiB), read only when its permissions (and, with
// SecretOwner::SelfOrRoot, its owner) allow it (platform::openSecretFile). A file that does not
// exist is told apart (missing) from one that may not be used (why).
struct SecretFileRead {
  std::optional<std::string> text;  // the whole file
  bool missing = false;
  std::string why;  // "/path is readable by others (chmod 600 it)", "Permission denied", ...
};
SecretFileRead readSecretFile(const std::string& path, platform::SecretAccess access,
                              platform::SecretOwner owner = platform::SecretOwner::Anyone);

}  // namespace kvo

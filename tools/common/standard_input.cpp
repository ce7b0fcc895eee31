/*
 * Classifies descriptor 0 with fstat and isatty; one already closed fails fstat and gives false.
 */
#include "standard_input.hpp"

#include <sys/stat.h>
#include <unistd.h>

namespace kvo::tools {

bool standardInputCanClose() {
  struct stat st {};
  if (fstat(STDIN_FILENO, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode) || isatty(STDIN_FILENO);
}

}  // namespace kvo::tools

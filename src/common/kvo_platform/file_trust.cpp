// The judgement of a file the program trusts, from its status: plain data handling, the same on
// every system, so it is built and tested everywhere. The status itself is the system's
// (kvo_platform/<system>/files.cpp).
#include <cstdio>

#include "common/kvo_platform.hpp"

namespace kvo::platform {
namespace {

// Group and others may write (POSIX S_IWGRP | S_IWOTH), or read (S_IRGRP).
constexpr std::uint32_t CHANGEABLE = 0022;
constexpr std::uint32_t GROUP_READ = 0040;

}  // namespace

TrustVerdict judgeFileStatus(const FileStatus& status, const TrustRule& rule, UserId self) {
  if (status.link && !rule.followLink) return {TrustVerdict::SYMBOLIC_LINK, 0, 0};
  if (rule.kind != TrustRule::ANY && status.kind != rule.kind) return {TrustVerdict::WRONG_KIND, 0, 0};
  // Root may own what a service trusts: it could change the file anyway.
  const bool ownerFits = rule.owner == TrustRule::ANYONE || status.owner == self ||
                         (rule.owner == TrustRule::SELF_OR_ROOT && status.owner == 0);
  if (!ownerFits) return {TrustVerdict::OTHER_OWNER, 0, 0};
  if ((status.mode & rule.forbidden) != 0) return {TrustVerdict::FORBIDDEN_MODE, 0, status.mode & 07777};
  return {};
}

std::string trustProblemText(const TrustVerdict& verdict, const TrustRule& rule, const std::string& subject) {
  switch (verdict.problem) {
    case TrustVerdict::NONE:
      return {};
    case TrustVerdict::LOOK_FAILED:
      return errorText(verdict.error);
    case TrustVerdict::SYMBOLIC_LINK:
      return subject + " is a symbolic link (name the file itself)";
    case TrustVerdict::WRONG_KIND:
      return subject + (rule.kind == TrustRule::DIRECTORY ? " is not a directory" : " is not a regular file");
    case TrustVerdict::OTHER_OWNER:
      return subject + " belongs to another user";
    case TrustVerdict::FORBIDDEN_MODE:
      break;
  }
  char mode[8];
  std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(rule.suggested));
  // The worst of what the bits allow: changing the file, then reading it.
  const char* allowed = (verdict.mode & CHANGEABLE) != 0       ? " can be changed by group or others"
                        : (rule.forbidden & GROUP_READ) != 0 ? " can be used by group or others"
                                                               : " can be read by others";
  return subject + allowed + " (chmod " + mode + " it)";
}

}  // namespace kvo::platform

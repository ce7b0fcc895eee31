#!/bin/sh
# Stands in for a program when help2man reads it: KVO_MAN_PROGRAM names the real one.
#   --version  the program's own answer
#   --help     its help in the shape help2man reads: the usage lines joined into one "Usage:" line,
#              the choices of an option spaced ("{A, B}") so that a man page can break them, and
#              "options:" named as help2man names its OPTIONS section. For a program with
#              sub-commands ("{info,update,...} ..." in its usage), each one's usage follows as
#              an "or:" line of the synopsis and its arguments and options fill a COMMANDS section.
# The texts come from the program every time, so a man page never lists options it does not have.
set -eu
program=${KVO_MAN_PROGRAM:?KVO_MAN_PROGRAM names the program}

case ${1:-} in
  --version) exec "$program" --version ;;
  --help) ;;
  *) echo "usage: KVO_MAN_PROGRAM=PROGRAM $0 --help|--version" >&2; exit 2 ;;
esac

# One help text, from stdin, reshaped: "usage" joined, choices spaced, headings renamed.
#   part=usage  only the joined usage line, without "usage: "
#   part=body   the rest; with sub=1 the headings are left out (a sub-command's arguments and
#               options are one list under its name)
reshape() {
  awk -v part="$1" -v sub_="${2:-0}" '
    function spaced(line,   out, inside, i, c) {
      out = ""; inside = 0
      for (i = 1; i <= length(line); i++) {
        c = substr(line, i, 1)
        if (c == "{") inside = 1
        if (c == "}") inside = 0
        out = out c
        if (inside && c == ",") out = out " "
      }
      return out
    }
    NR == 1 && /^usage: / { usage = substr($0, 8); inUsage = 1; next }
    inUsage && /^ / { sub(/^ +/, ""); usage = usage " " $0; next }
    { inUsage = 0 }
    part == "usage" { next }
    sub_ && /^(positional arguments|options):$/ { next }
    /^options:$/ { print "Options:"; next }
    # The list of sub-commands says it all without its braced heading line.
    /^  \{[^ ]*\}$/ { next }
    { print spaced($0) }
    END { if (part == "usage") print spaced(usage) }
  '
}

help=$("$program" --help)
usage=$(printf '%s\n' "$help" | reshape usage)
commands=$(printf '%s\n' "$usage" | sed -n 's/.*{\([a-z, ]*\)} \.\.\..*/\1/p' | tr -d ' ' | tr ',' ' ')

echo "Usage: $usage"
for command in $commands; do
  echo "  or:  $("$program" "$command" --help | reshape usage)"
done
echo
printf '%s\n' "$help" | reshape body | sed 's/^positional arguments:$/Commands:/'

if [ -n "$commands" ]; then
  echo
  echo "*Commands*"
  for command in $commands; do
    echo
    echo "$(basename "$program") $command:"
    "$program" "$command" --help | reshape body 1 | sed '/^$/d'
  done
fi

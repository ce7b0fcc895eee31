# bash completion for kvo_open_thread                                      -*- shell-script -*-
#
# Sub-commands, options and their choices (log levels, radio test modes, PHYs) are read from the
# program's own help, `kvo_open_thread -h` and `kvo_open_thread COMMAND -h`, once per shell, so
# they are always those of the installed program. Image files complete as file names; the device
# of -d as the names `kvo_open_thread ports` lists, their uuid: aliases and /dev/serial/by-id
# links, or /dev/tty* names when the listing fails. Every run of the program is bounded by
# `timeout 2`: a completion never hangs on a busy port listing.

# The speeds offered for -b and uart's new speed: the usual ones from 9600 to 921600 bit/s.
_KVO_OPEN_THREAD_SPEEDS="9600 19200 38400 57600 115200 230400 460800 921600"
declare -gA _KVO_OPEN_THREAD_HELP

# The help of PROGRAM [COMMAND] reduced to one line per argument, "OPTION METAVAR" (no metavar
# for a flag) or "@ NAME" for a positional argument, each sub-command as "@command NAME".
_kvo_open_thread_table()
{
    local key="$1 $2" help
    if [[ -z ${_KVO_OPEN_THREAD_HELP[$key]+set} ]]; then
        help=$(timeout 2 "$1" ${2:+"$2"} -h 2>/dev/null) || return 1
        _KVO_OPEN_THREAD_HELP[$key]=$(awk '
            /^positional arguments:$/ { section = "positional"; next }
            /^options:$/              { section = "options"; next }
            /^[^ ]/                   { section = ""; next }
            section == "positional" && /^  \{[^ ]*\}$/ {
                list = substr($1, 2, length($1) - 2)
                n = split(list, names, ",")
                for (i = 1; i <= n; i++) print "@command " names[i]
                next
            }
            section == "positional" && /^  [^ -]/ { print "@ " $1; next }
            section == "options" && /^  -/ {
                # "-d DEVICE, --device DEVICE   help": the head runs up to two blanks.
                head = substr($0, 3)
                sub(/  .*/, "", head)
                n = split(head, forms, ", ")
                for (i = 1; i <= n; i++) {
                    split(forms[i], parts, " ")
                    print parts[1] (parts[2] == "" ? "" : " " parts[2])
                }
            }' <<<"$help")
    fi
    printf '%s\n' "${_KVO_OPEN_THREAD_HELP[$key]}"
}

# Device names for -d.
_kvo_open_thread_ports()
{
    local listing names=() name vidpid serial rest
    if listing=$(timeout 2 "$1" ports 2>/dev/null) && [[ -n $listing ]]; then
        # NAME <tab> VID:PID <tab> SERIAL <tab> DESCRIPTION; "-" or "(none)": no serial number.
        while IFS=$'\t' read -r name vidpid serial rest; do
            [[ -n $name ]] && names+=("$name")
            [[ -n $serial && $serial != - && $serial != "(none)" ]] && names+=("uuid:$serial")
        done <<<"$listing"
    else
        names+=(/dev/tty*)
    fi
    [[ -d /dev/serial/by-id ]] && names+=(/dev/serial/by-id/*)
    printf '%s\n' "${names[@]}"
}

_kvo_open_thread()
{
    local cur prev words cword split
    _init_completion -s -n : || return

    local program=${words[0]} command="" i
    for ((i = 1; i < cword; i++)); do
        if [[ ${words[i]} != -* ]]; then
            command=${words[i]}
            break
        fi
    done

    if [[ -z $command ]]; then
        local table commands
        table=$(_kvo_open_thread_table "$program" "") || return
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "$(awk '$1 !~ /^@/ { print $1 }' <<<"$table")" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$(awk '$1 == "@command" { print $2 }' <<<"$table")" -- "$cur"))
        fi
        return
    fi

    local table metavar="" positional
    table=$(_kvo_open_thread_table "$program" "$command") || return
    if [[ $prev == -* ]] && ((cword - 1 > i)); then
        metavar=$(awk -v option="$prev" '$1 == option { print ($2 == "" ? "-" : $2); exit }' <<<"$table")
    fi

    case $metavar in
        "" | -)
            ;;  # no option before, or a flag: an option or a positional argument follows
        "{"*"}")
            local choices=${metavar:1:${#metavar}-2}
            COMPREPLY=($(compgen -W "${choices//,/ }" -- "$cur"))
            return
            ;;
        DEVICE)
            [[ $cur == *@* ]] && return  # a bridge's device: its host lists it, not this one
            local IFS=$'\n'
            COMPREPLY=($(compgen -W "$(_kvo_open_thread_ports "$program")" -- "$cur"))
            unset IFS
            if ((${#COMPREPLY[@]} == 0)) && [[ $cur == [/.~]* ]]; then
                _filedir  # a link of one's own, such as the emulator's --link
            fi
            __ltrim_colon_completions "$cur"
            return
            ;;
        *FILENAME)
            _filedir
            return
            ;;
        BAUDRATE)
            COMPREPLY=($(compgen -W "$_KVO_OPEN_THREAD_SPEEDS" -- "$cur"))
            return
            ;;
        *)
            return  # a number, a host or a layout: nothing to offer
            ;;
    esac
    $split && return

    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$(awk '$1 !~ /^@/ { print $1 }' <<<"$table")" -- "$cur"))
        return
    fi
    positional=$(awk '$1 == "@" { print $2; exit }' <<<"$table")
    case $positional in
        filename) _filedir ;;
        new) COMPREPLY=($(compgen -W "$_KVO_OPEN_THREAD_SPEEDS" -- "$cur")) ;;
    esac
} &&
    complete -F _kvo_open_thread kvo_open_thread

# ex: filetype=sh

# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# bash completion for vt480: its commands, each command's options, the values of --format and
# --baud, and serial ports for --port. Loaded by bash-completion, or sourced by hand.
#
# Nothing typed on the command line is evaluated: words are compared as plain text, and no
# list that comes from outside this file goes through `compgen -W`, which expands its words.

declare -ga _vt480_commands=(ports read watch screens scan doctor serve sniff)

# The options of each command, as `vt480 COMMAND --help` lists them. Add new ones here, and
# to _vt480_values below when they take a value.
declare -gA _vt480_options=(
    [ports]="--all --trace --help"
    [read]="--port --baud --id --timeout --gap --format --time --trace --help"
    [watch]="--port --baud --id --timeout --gap --interval --silent-retry --count --format --output --time --wait --trace --help"
    [screens]="--port --baud --id --timeout --gap --count --slots --slot --trace --help"
    [scan]="--port --baud --ids --timeout --gap --all --trace --help"
    [doctor]="--port --baud --id --timeout --gap --minutes --seconds --interval --json --tune --from --user --password-file --ca --trace --help"
    [sniff]="--port --baud --json --pcap --timeout --trace --help"
    [serve]="--port --baud --id --timeout --gap --listen --interval --silent-retry --web-config --mqtt --mqtt-user --mqtt-password-file --mqtt-ca --mqtt-topic --mqtt-discovery --modbus-listen --modbus-allow-write --gateway-max-age --gateway-max-age-for --capture --capture-size --config --check-config --trace --help"
)

# The word a command takes besides its options: `vt480 screens set`.
declare -gA _vt480_positional=(
    [screens]=set
)

# COMPREPLY: those of the words after the first argument that begin with it, as plain text.
_vt480_reply()
{
    local cur=$1 word
    shift
    COMPREPLY=()
    for word in "$@"; do
        [[ $word == "$cur"* ]] && COMPREPLY+=("$word")
    done
    return 0
}

# File names beginning with the word; compgen -f does not expand it.
_vt480_files()
{
    compopt -o filenames 2>/dev/null
    mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

# Serial ports: the first column of `vt480 ports --all` (the vt480 found in PATH, not the one
# on the command line), else the usual device files; any file name when none matches.
_vt480_ports()
{
    local cur=$1 name ports=()
    if command -v vt480 >/dev/null 2>&1; then
        while IFS=$'\t' read -r name _; do
            [[ -n $name ]] && ports+=("$name")
        done < <(timeout 3 vt480 ports --all 2>/dev/null)
    fi
    if [[ ${#ports[@]} -eq 0 ]]; then
        for name in /dev/ttyUSB* /dev/ttyACM* /dev/serial/by-id/*; do
            [[ -e $name ]] && ports+=("$name")
        done
    fi
    _vt480_reply "$cur" "${ports[@]}"
    if [[ ${#COMPREPLY[@]} -eq 0 ]]; then
        _vt480_files "$cur"
    else
        compopt -o filenames 2>/dev/null
    fi
}

# Completes the value of OPTION of COMMAND. Status 1 when OPTION takes no value.
_vt480_values()
{
    local command=$1 option=$2 cur=$3
    case $command:$option in
    *:--port) _vt480_ports "$cur" ;;
    *:--baud) _vt480_reply "$cur" 1200 2400 4800 9600 19200 ;;
    read:--format) _vt480_reply "$cur" text csv json ;;
    watch:--format) _vt480_reply "$cur" csv jsonl ;;
    sniff:--pcap | serve:--capture) _vt480_files "$cur" ;;
    *:--output | *:--mqtt-password-file | *:--mqtt-ca | doctor:--password-file | doctor:--ca | *:--web-config | *:--config | *:--check-config) _vt480_files "$cur" ;;
    serve:--mqtt-discovery) _vt480_reply "$cur" homeassistant none ;;
    *:--time) _vt480_reply "$cur" utc local ;;
    # Numbers, id lists, slot items, addresses: nothing to offer.
    *:--id | *:--ids | *:--interval | *:--silent-retry | *:--timeout | *:--gap | *:--count | *:--slots | *:--slot | *:--listen | \
    *:--modbus-listen | *:--mqtt | *:--mqtt-user | *:--mqtt-topic | *:--capture-size | \
    doctor:--minutes | doctor:--seconds | doctor:--from | doctor:--user)
        COMPREPLY=() ;;
    *) return 1 ;;
    esac
    return 0
}

_vt480()
{
    local cur prev words cword split=false
    if declare -F _init_completion >/dev/null; then
        _init_completion -s || return
    else
        # Without bash-completion: the words as bash split them, where '=' is a word of its own.
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
        cur=${words[cword]}
        prev=${words[cword - 1]:-}
        if [[ $cur == = ]]; then
            cur='' split=true
        elif [[ $prev == = && $cword -ge 2 ]]; then
            prev=${words[cword - 2]} split=true
        fi
    fi

    if [[ $cword -le 1 ]]; then
        _vt480_reply "$cur" "${_vt480_commands[@]}" --help --version
        return
    fi
    local command=${words[1]}
    [[ -n ${_vt480_options[$command]+set} ]] || return

    local -a options
    read -r -a options <<<"${_vt480_options[$command]}"
    local option
    for option in "${options[@]}"; do
        if [[ $prev == "$option" ]]; then
            _vt480_values "$command" "$option" "$cur" && return
            break
        fi
    done
    $split && return

    # The command's own word, once, when nothing else is being typed; otherwise the options.
    local positional=${_vt480_positional[$command]:-} word
    if [[ -n $positional && $cur != -* ]]; then
        for word in "${words[@]:2:cword-2}"; do
            [[ $word == "$positional" ]] && positional=
        done
        if [[ -n $positional ]]; then
            _vt480_reply "$cur" "$positional"
            return
        fi
    fi
    _vt480_reply "$cur" "${options[@]}"
} &&
    complete -F _vt480 vt480

# What the scripts that run a command in another kernel share (uml/run.sh, vm/run.sh; sourced): the
# command written as one line for the kernel's first process to run from this folder, and its output
# and exit status read back once the kernel has ended.

# write_command FILE COMMAND [ARG...]: the command, each word quoted, after a cd to this folder.
write_command() {
    file=$1
    shift
    {
        printf 'cd %s &&' "$(pwd | sed "s/'/'\\\\''/g; s/^/'/; s/\$/'/")"
        for a in "$@"; do printf " '%s'" "$(printf '%s' "$a" | sed "s/'/'\\\\''/g")"; done
        echo
    } > "$file"
}

# command_result WORK MACHINE: prints the command's output from WORK and exits with its status, or,
# where MACHINE ("the qemu machine") ended before it did, with 1 and the end of its console.
command_result() {
    cat "$1/output" 2>/dev/null || true
    if [ ! -f "$1/status" ]; then
        echo "$2 ended before the command did:" >&2
        tail -40 "$1/console" >&2
        exit 1
    fi
    exit "$(cat "$1/status")"
}

# Sourced by scripts that run long commands (tests/windows/wine32_guest.sh,
# .ci/fresh_debian.sh): each such command runs in the background, waited for
# as if in the foreground, so that a signal ends the script at once; the
# script's EXIT trap calls end_running, which ends the command that runs, if
# any, and waits for it, before the script removes what it made.

running=  # the process id of the command that runs
ending=   # the function that ends it, given that id

in_background() {  # ENDING COMMAND...
    local status=0
    ending=$1
    "${@:2}" &
    running=$!
    wait "$running" || status=$?
    running=
    return "$status"
}

# No bare return in what an EXIT trap runs: there it returns the status that
# the script exits with, which set -e takes for a failure.
end_running() {
    if [[ -n $running ]]; then
        "$ending" "$running"
        wait "$running" || true
    fi
}

# mmdebstrap, in a process group of its own, ends its namespace and removes
# its temporary root after a TERM to all of that group: its main process
# waits for that, as after a Ctrl-C.
end_group_by_term() { kill -TERM -- "-$1" 2>/dev/null || true; }

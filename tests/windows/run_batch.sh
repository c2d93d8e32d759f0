#!/usr/bin/env bash
# Runs each case of BATCH_DIR/cases under Wine, in a Wine prefix made
# beforehand, and keeps what it did.
#
#     WINE=wine WINESERVER=wineserver WINEPREFIX=PREFIX run_batch.sh BATCH_DIR
#
# Each line of cases is "NAME PROGRAM [ARGUMENT...]", run in BATCH_DIR with
# standard input on /dev/null, as many side by side as there are processors.
# Standard output goes to results/NAME.stdout, standard error to
# results/NAME.stderr, the exit status to results/NAME.status. Once every case has run, BATCH_DIR/token is copied to
# results/token, so that results can be told from those of another run.
# The same script runs on the host and in the guest.
set -uf

cd "$1" || exit 2
rm -rf results
mkdir results
"$WINESERVER" --persistent  # one server for the whole batch
# Console programs need none of the services that Wine starts with the first
# of them but services.exe itself, without which each one would try again.
# Under emulation they take the first case from seconds to half a minute.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:+$WINEDLLOVERRIDES;}explorer.exe,plugplay.exe,rpcss.exe,svchost.exe,winedevice.exe=d"

# Runs one case, in the background.
run_case() {
    local name=$1 program=$2
    shift 2
    "$WINE" "$program" "$@" </dev/null >"results/$name.stdout" 2>"results/$name.stderr"
    echo $? >"results/$name.status"
}

# The cases run side by side, as many at a time as there are processors.
processors=$(nproc)
while read -r name program arguments <&3; do
    run_case "$name" "$program" $arguments &
    while (($(jobs -rp | wc -l) >= processors)); do wait -n; done
done 3<cases
wait

"$WINESERVER" --kill
cp token results/token

#!/usr/bin/env bash
# Prints what the tests of a build tree rightly did not run on this machine,
# each after the name of its test, as the test said it ("not run here: ...",
# or unittest's "skipped '...'", in double quotes where the reason holds an
# apostrophe), or that every test ran in full: CTest shows a passing test's
# output only in its log.
#
#     .ci/not_run_here.sh BUILD_DIR
set -euo pipefail
[[ $# -eq 1 ]] || { echo "usage: $0 BUILD_DIR" >&2; exit 2; }
log=$1/Testing/Temporary/LastTest.log
[[ -f $log ]] || { echo "not_run_here: no test log in $1" >&2; exit 1; }
# The log heads each test's output with "N/M Testing: NAME".
awk '/^[0-9]+\/[0-9]+ Testing: / { test = $3 }
     /^not run here: |\.\.\. skipped ['"'"'"]/ { sub(/\r$/, ""); print test ": " $0; found = 1 }
     END { if (!found) print "CI: every test ran in full" }' "$log"

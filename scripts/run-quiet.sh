#!/usr/bin/env bash
# Runs a build or test command and prints what a person reads: compiler
# diagnostics, the files being compiled, failing tests with their whole
# output and the summary. Progress lines of make ("Built target", entering
# and leaving folders, dependency scans) and of passing tests are dropped.
# The exit status is the command's. With VERBOSE=1 nothing is dropped.
# Usage: scripts/run-quiet.sh build DIR [cmake --build args...]
#        scripts/run-quiet.sh test DIR [ctest args...]
set -uo pipefail
mode=$1
dir=$2
shift 2

drop_build='^-- (Configuring done|Generating done|Build files have been written)|^\[ *[0-9]+%\] Built target |^g?make(\[[0-9]+\])?: (Entering|Leaving) directory|^Consolidate compiler generated dependencies|^\[ *[0-9]+%\] Scanning dependencies'
drop_test='^ *Start +[0-9]+: |^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* +Passed +[0-9.]+ sec$|^Test project |^$'

if [ "${VERBOSE:-}" = 1 ]; then
  drop_build='^$^'
  drop_test='^$^'
fi

case $mode in
  build)
    cmake --build "$dir" "$@" -- --no-print-directory 2>&1 | { grep -E -v "$drop_build" || true; }
    ;;
  test)
    (cd "$dir" && ctest --output-on-failure "$@") 2>&1 | { grep -E -v "$drop_test" || true; }
    ;;
  *)
    echo "usage: $0 build|test DIR [args...]" >&2
    exit 2
    ;;
esac

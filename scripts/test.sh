#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors and runs every test inside
# a private desktop session (its own display and session bus).
#
#   scripts/test.sh [ctest arguments]        the whole suite, in build/
#   scripts/test.sh --sanitize=address ...   AddressSanitizer + UndefinedBehaviorSanitizer
#                                            build in build-asan/ (with the fuzz targets,
#                                            whose stored corpora run as tests)
#   scripts/test.sh --sanitize=thread ...    ThreadSanitizer build in build-tsan/
# The sanitizer builds run the unit, concurrency and process tests; the page, display,
# package and sidecar tests (browsers, X and Node, which the sanitizers do not cover)
# run in the plain build.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

sanitize=""
if [[ "${1:-}" == --sanitize=* ]]; then
  sanitize=${1#--sanitize=}
  shift
fi

"$root/scripts/deps.sh"
case "$sanitize" in
  "")
    "$root/scripts/build.sh" -DNIMBUSWARD_WERROR=ON
    cd "$root/build"
    exec "$root/scripts/with-test-session.sh" ctest --output-on-failure -j"$(nproc)" "$@"
    ;;
  address)
    build_dir="$root/build-asan"
    flags=(-DNIMBUSWARD_SANITIZE=address,undefined -DNIMBUSWARD_FUZZ=ON)
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1
    export LSAN_OPTIONS="suppressions=$root/tests/stress/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    ;;
  thread)
    build_dir="$root/build-tsan"
    flags=(-DNIMBUSWARD_SANITIZE=thread)
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/stress/tsan.supp"
    ;;
  *)
    echo "unknown sanitizer '$sanitize' (address or thread)" >&2
    exit 2
    ;;
esac

BUILD_DIR="$build_dir" "$root/scripts/build.sh" -DNIMBUSWARD_WERROR=ON -DNIMBUSWARD_BUILD_BENCHMARKS=OFF "${flags[@]}"
cd "$build_dir"
exec "$root/scripts/with-test-session.sh" ctest --output-on-failure -j"$(nproc)" \
  -LE '^(display|pages|package|sidecar)$' "$@"

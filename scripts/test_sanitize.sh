#!/usr/bin/env bash
# Builds the core, the extension module and the native tests with
# AddressSanitizer + UndefinedBehaviorSanitizer into build/sanitize, then runs
#   1. the whole pytest suite against that module (first on PYTHONPATH, the
#      sanitizer runtime preloaded into the uninstrumented interpreter), and
#   2. the native GoogleTest suite, with leak detection on.
# Every sanitizer report is written under build/sanitize/reports; the run fails
# if any test fails or if any process (children included) wrote a report.
#
# Environment: SANITIZE_CXX (default g++), PYTEST_ARGS (default: the whole
# tests/ directory), SANITIZE_JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/sanitize
REPORTS=$BUILD/reports
PY=$ROOT/.venv/bin/python
CXX=${SANITIZE_CXX:-g++}
JOBS=${SANITIZE_JOBS:-2}
# One check is recoverable so that it can be suppressed in one file (see
# ubsan.supp below); with halt_on_error=1 any report of it elsewhere halts.
SAN_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize-recover=nonnull-attribute -fno-omit-frame-pointer"

start=$(date +%s)
source "$ROOT/scripts/sanitized_build.sh"
sanitized_configure "$BUILD" "$CXX" "$SAN_FLAGS" address,undefined
# The module and every native test target (the .pyi stub step is skipped: it
# would import the instrumented module without the runtime preloaded).
cmake --build "$BUILD" -j "$JOBS" --target _ostrel
make -C "$BUILD/tests/native" -j "$JOBS" --no-print-directory
built=$(date +%s)

rm -rf "$REPORTS" && mkdir -p "$REPORTS"
ASAN_RT=$("$CXX" -print-file-name=libasan.so)
UBSAN_RT=$("$CXX" -print-file-name=libubsan.so)
[ -f "$ASAN_RT" ] || { echo "sanitizer runtime not found for $CXX" >&2; exit 2; }

common="halt_on_error=1:abort_on_error=0:allocator_may_return_null=1:detect_stack_use_after_return=1:strict_string_checks=1:check_initialization_order=1:log_path=$REPORTS/asan"
# nanobind 2.9.2 copies a bound method's arguments with memcpy even when
# there are none and CPython passed no array (a call with no arguments from C,
# as `with` makes of __enter__ and pickling of __getstate__): memcpy(dst,
# NULL, 0), which does nothing but which UBSan reports. That one report, in
# that one file of the binding library, is suppressed (which needs the check
# recoverable: SAN_FLAGS).
printf 'nonnull-attribute:nb_func.cpp\n' > "$BUILD/ubsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$REPORTS/ubsan:suppressions=$BUILD/ubsan.supp"

status=0

echo "== pytest under ASan+UBSan (module: $BUILD)"
# CPython itself leaks at exit, so leak detection is off for the interpreter;
# the native suite below (and its leak test) runs with it on.
(
  export ASAN_OPTIONS="detect_leaks=0:$common"
  export LD_PRELOAD="$ASAN_RT $UBSAN_RT${LD_PRELOAD:+ $LD_PRELOAD}"
  export PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}"
  "$PY" - <<EOF
import _ostrel, os, sys
where = os.path.dirname(os.path.abspath(_ostrel.__file__))
if where != "$BUILD":
    sys.exit("sanitized module not first on the path: " + _ostrel.__file__)
EOF
  # shellcheck disable=SC2086
  "$PY" -m pytest -q -p no:cacheprovider ${PYTEST_ARGS:-tests}
) || status=1

echo "== native tests under ASan+UBSan+LSan"
(
  export ASAN_OPTIONS="detect_leaks=1:$common"
  cd "$BUILD" && ctest --output-on-failure -j "$JOBS"
) || status=1

finished=$(date +%s)
# Warnings (such as a refused huge allocation that the code under test then
# reports as an error) are not findings; errors and UB reports are.
reports=$(grep -l -E "ERROR: |runtime error:|SUMMARY: " "$REPORTS"/* 2>/dev/null || true)
if [ -n "$reports" ]; then
  echo "== sanitizer reports:" >&2
  for f in $reports; do echo "--- $f" >&2; cat "$f" >&2; done
  status=1
fi
echo "== build $((built - start))s, tests $((finished - built))s, sanitizer reports: $(echo -n "$reports" | grep -c . || true)"
[ "$status" -eq 0 ] && echo "== sanitizer run clean" || echo "== sanitizer run FAILED" >&2
exit "$status"

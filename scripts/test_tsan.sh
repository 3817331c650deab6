#!/usr/bin/env bash
# Builds the core, the extension module and the native tests with
# ThreadSanitizer into build/tsan, then runs the thread tests:
#   1. the native concurrency tests (store lock, context pool, concurrent
#      searches of one index, reads during a commit);
#   2. tests/test_threads.py against that module (first on PYTHONPATH, the TSan
#      runtime preloaded into the uninstrumented interpreter, whose own memory
#      accesses are not seen, while its locks are).
# Reports go under build/tsan/reports; the run fails on a failed test or on
# any report.
#
# Environment: TSAN_CXX (default g++), PYTEST_ARGS (default tests/test_threads.py),
# TSAN_JOBS (default 2).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/tsan
REPORTS=$BUILD/reports
PY=$ROOT/.venv/bin/python
CXX=${TSAN_CXX:-g++}
JOBS=${TSAN_JOBS:-2}
FLAGS="-fsanitize=thread -fno-omit-frame-pointer"

source "$ROOT/scripts/sanitized_build.sh"
sanitized_configure "$BUILD" "$CXX" "$FLAGS" thread
cmake --build "$BUILD" -j "$JOBS" --target _ostrel
make -C "$BUILD/tests/native" -j "$JOBS" --no-print-directory ostrel_native_tests

rm -rf "$REPORTS" && mkdir -p "$REPORTS"
TSAN_RT=$("$CXX" -print-file-name=libtsan.so)
[ -f "$TSAN_RT" ] || { echo "ThreadSanitizer runtime not found for $CXX" >&2; exit 2; }
export TSAN_OPTIONS="halt_on_error=0:second_deadlock_stack=1:log_path=$REPORTS/tsan"
status=0

echo "== native concurrency tests under TSan"
"$BUILD/tests/native/ostrel_native_tests" \
  --gtest_filter='SearchContexts.*:StoreMutex.*:SharedStore.*:VectorIndex.Concurrent*:RowPool.*:Embedding.Copies*' || status=1

echo "== pytest under TSan (module: $BUILD)"
(
  export LD_PRELOAD="$TSAN_RT${LD_PRELOAD:+ $LD_PRELOAD}"
  export PYTHONPATH="$BUILD${PYTHONPATH:+:$PYTHONPATH}"
  # shellcheck disable=SC2086
  "$PY" -m pytest -q -p no:cacheprovider ${PYTEST_ARGS:-tests/test_threads.py}
) || status=1

reports=$(grep -l -E "WARNING: ThreadSanitizer|ERROR: ThreadSanitizer" "$REPORTS"/* 2>/dev/null || true)
if [ -n "$reports" ]; then
  echo "== ThreadSanitizer reports:" >&2
  for f in $reports; do echo "--- $f" >&2; head -80 "$f" >&2; done
  status=1
fi
[ "$status" -eq 0 ] && echo "== ThreadSanitizer run clean" || echo "== ThreadSanitizer run FAILED" >&2
exit "$status"

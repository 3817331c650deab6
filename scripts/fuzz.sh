#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/) with clang, ASan and UBSan into
# build/fuzz and runs each for FUZZ_SECONDS (default 60):
#   graph_file, manifest_file, vector_file  one snapshot file replaced by the
#                                           fuzzer's bytes, loaded by initialize
#   journal_file                            a journalled snapshot's journal
#                                           replaced by them (checksums made
#                                           right on odd first bytes)
#   store_ops                               random operation sequences checked
#                                           against a model and the invariants
# Corpora: build/fuzz/corpus/<target> (seeded from valid snapshots, grows) plus
# the kept regression inputs in fuzz/corpus/<target>, which run first. A crash
# leaves its input in build/fuzz/artifacts/<target>/ and fails the script; the
# fix keeps that input in fuzz/corpus/<target>/.
#
# Environment: FUZZ_SECONDS, FUZZ_TARGETS (space-separated subset), FUZZ_JOBS
# (build parallelism, default 2), FUZZ_CXX (default clang++-16).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/fuzz
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
TARGETS=${FUZZ_TARGETS:-"graph_file manifest_file vector_file journal_file store_ops"}
JOBS=${FUZZ_JOBS:-2}
CXX=${FUZZ_CXX:-clang++-16}

# clang 16 (Debian bookworm) with its libFuzzer runtime. clang 14 cannot
# compile the USearch headers here: it has no _Float16 on x86-64 without
# SimSIMD or fp16lib.
if ! command -v "$CXX" >/dev/null || ! dpkg -s libclang-rt-16-dev >/dev/null 2>&1; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-16 libclang-rt-16-dev >/dev/null
fi

# One check is recoverable so that it can be suppressed in one file (see
# ubsan.supp below); with halt_on_error=1 any report of it elsewhere halts.
FLAGS="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fsanitize-recover=pointer-overflow"
cmake -S . -B "$BUILD" -G "Unix Makefiles" \
  -DCMAKE_CXX_COMPILER="$CXX" -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_CXX_FLAGS_DEBUG="$FLAGS" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DOSTREL_BUILD_PYTHON=OFF -DOSTREL_BUILD_TESTS=OFF -DOSTREL_FUZZ=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" >/dev/null

"$BUILD/fuzz/make_seeds" "$BUILD/corpus"

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:halt_on_error=1"
# USearch 2.16.5's filtered search reads the element before its empty
# candidate buffer (`top()` at size 0, index.hpp): the pointer it forms
# wraps, which is what this check reports. The read itself lands in padding
# that the vector layer puts before every block it gives the library
# (src/vector/graph_memory.h), and AddressSanitizer still watches it; only
# that report, in that header, is suppressed.
printf 'pointer-overflow:usearch/include/usearch/index.hpp\n' > "$BUILD/ubsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:suppressions=$BUILD/ubsan.supp"
status=0
summary=""
for target in $TARGETS; do
  mkdir -p "$BUILD/corpus/$target" "$ROOT/fuzz/corpus/$target" "$BUILD/artifacts/$target"
  log="$BUILD/$target.log"
  echo "== fuzz_$target for ${SECONDS_PER_TARGET}s"
  if "$BUILD/fuzz/fuzz_$target" -max_total_time="$SECONDS_PER_TARGET" -print_final_stats=1 \
      -rss_limit_mb=4096 -timeout=30 \
      -artifact_prefix="$BUILD/artifacts/$target/" \
      "$BUILD/corpus/$target" "$ROOT/fuzz/corpus/$target" >"$log" 2>&1; then
    result=ok
  else
    result=CRASH
    status=1
    grep -m 20 -E "ERROR|invariant|SUMMARY|Test unit written" "$log" >&2 || true
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  cov=$(grep -oE 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -1)
  summary+="$(printf '%-14s %-6s executions: %-9s exec/s: %-6s %s\n' "$target" "$result" \
    "${runs:-?}" "${rate:-?}" "${cov:-}")"$'\n'
done
echo "== fuzz summary (${SECONDS_PER_TARGET}s per target)"
printf '%s' "$summary"
exit "$status"

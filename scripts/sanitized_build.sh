# Sourced by test_sanitize.sh and test_tsan.sh. `sanitized_configure BUILD CXX
# FLAGS SANITIZERS` configures in BUILD a Debug build of the module and the
# native tests with compiler CXX, compile flags FLAGS and -fsanitize=SANITIZERS
# at link time, against the nanobind and scikit-build-core of .venv ($PY).
sanitized_configure() {
  local build=$1 cxx=$2 flags=$3 sanitizers=$4
  "$PY" -c 'import nanobind, scikit_build_core' 2>/dev/null || {
    echo "nanobind or scikit-build-core missing in .venv: run make setup" >&2
    exit 2
  }
  cmake -S . -B "$build" -G "Unix Makefiles" \
    -DCMAKE_CXX_COMPILER="$cxx" \
    -DCMAKE_BUILD_TYPE=Debug \
    -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g $flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=$sanitizers" \
    -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=$sanitizers" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=$sanitizers" \
    -DOSTREL_BUILD_PYTHON=ON -DOSTREL_BUILD_TESTS=ON \
    -DPython_EXECUTABLE="$PY" \
    -DSKBUILD_SABI_COMPONENT=Development.SABIModule \
    -DCMAKE_MODULE_PATH="$("$PY" -c 'import os, scikit_build_core.resources as r; print(os.path.join(os.path.dirname(r.__file__), "find_python"))')" \
    -Dnanobind_DIR="$("$PY" -m nanobind --cmake_dir)" >/dev/null
}

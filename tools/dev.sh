#!/usr/bin/env bash
# Incremental developer build of some modules into a private build tree that
# is importable on its own, without touching the installed package:
#
#   tools/dev.sh NAME [MODULE ...]       # no module: build all
#   tools/dev.sh NAME zf_runtime_probe   # the tests' runtime probe (in "all")
#
# MODULE is a full module path (zentory_sdk.fast.train.initialize) or, as for
# the runner `python -m zentory_sdk.fast`, the path below zentory_sdk.fast
# (train.initialize). It prints the tree's absolute path, for use from any
# folder; from the checkout:
#   PYTHONPATH=build/dev-NAME/pkg .venv/bin/python -m pytest tests/...
#
# Several developers can work side by side with different NAMEs.
#
# With --asan the modules are built with the address and undefined-behaviour
# sanitizers into build/dev-NAME-asan, and build/dev-NAME-asan/env.sh sets
# what the interpreter needs to run them (the sanitizer runtime preloaded,
# with the C++ runtime so that it finds the throw it intercepts; leak checks
# off, as the interpreter keeps its objects at exit; the system allocator for
# Python objects, so that their misuse is seen too):
#
#   tools/dev.sh --asan NAME
#   (. build/dev-NAME-asan/env.sh && .venv/bin/python -m pytest -q -p no:cacheprovider tests)
set -euo pipefail
cd "$(dirname "$0")/.."
sanitize=""
if [ "${1:-}" = "--asan" ]; then
  sanitize=address,undefined
  shift
fi
name=$1; shift
B=build/dev-$name
[ -n "$sanitize" ] && B=$B-asan
PY=$PWD/.venv/bin/python
# Configure every time: a module is built once its source exists.
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZF_SANITIZE="$sanitize" -DZF_TEST_MODULES=ON \
  -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
targets=()
for mod in "$@"; do
  case $mod in
    zentory_sdk.*|zf_runtime_probe) ;;
    *) mod=zentory_sdk.fast.$mod ;;
  esac
  targets+=("${mod//./_}")
done
if [ ${#targets[@]} -eq 0 ]; then
  cmake --build "$B"
else
  cmake --build "$B" --target "${targets[@]}"
fi
mkdir -p "$B/pkg"
# `zentory_sdk` stays a namespace, so that what this tree does not hold is
# found in the installed package
rm -f "$B/pkg/zentory_sdk/__init__.py"
cp -r python/zentory_sdk "$B/pkg/"
cp -r standins/zentory_sdk "$B/pkg/"
cp -r standins/vllm "$B/pkg/"
echo "PYTHONPATH=$(printf %q "$PWD/$B/pkg")"
if [ -n "$sanitize" ]; then
  cxx=$(grep -m1 '^CMAKE_CXX_COMPILER:' "$B/CMakeCache.txt" | cut -d= -f2)
  # the paths quoted for the shell that reads the file
  cat > "$B/env.sh" <<ENV
export PYTHONPATH=$(printf %q "$PWD/$B/pkg")
export LD_PRELOAD=$(printf %q "$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libstdc++.so)")
export ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:abort_on_error=1:print_summary=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export PYTHONMALLOC=malloc
ENV
  echo ". $(printf %q "$PWD/$B/env.sh")"
fi

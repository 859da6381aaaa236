#!/usr/bin/env bash
# Incremental developer build of some modules into a private build tree that
# is importable on its own, without touching the installed package:
#
#   tools/dev.sh NAME [zentory_sdk.fast.x.y ...]     # no module: build all
#   PYTHONPATH=build/dev-NAME/pkg .venv/bin/python -m pytest tests/...
#
# Several developers can work side by side with different NAMEs.
set -euo pipefail
cd "$(dirname "$0")/.."
name=$1; shift
B=build/dev-$name
PY=$PWD/.venv/bin/python
# Configure every time: a module is built once its source exists.
cmake -S . -B "$B" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$($PY -m pybind11 --cmakedir)" >/dev/null
targets=()
for mod in "$@"; do targets+=("${mod//./_}"); done
if [ ${#targets[@]} -eq 0 ]; then
  cmake --build "$B"
else
  cmake --build "$B" --target "${targets[@]}"
fi
mkdir -p "$B/pkg"
cp -r python/zentory_sdk "$B/pkg/"
cp -r standins/zentory_sdk "$B/pkg/"
cp -r standins/vllm "$B/pkg/"
echo "PYTHONPATH=$B/pkg"

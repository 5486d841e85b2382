#!/usr/bin/env bash
# Installs the built project into a temporary prefix and builds three hosts
# out of the tree against it, as users do: C through pkg-config, C++ through
# find_package(Kelvane), and the Python package installed from the source
# tree into a virtual environment, offline. Each fits the shipped example for
# a few hundred iterations; all must report one version.
#   scripts/test-install.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
build=${1:-build}
python=${PYTHON:-/usr/bin/python3}
data=$root/examples/organic-film/data.dat

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
libdir=$(find "$prefix" -name libKelvaneDll.so -printf '%h\n' | head -n 1)

echo "== C host through pkg-config"
export PKG_CONFIG_PATH=$libdir/pkgconfig
# shellcheck disable=SC2046  # the flags are words
cc -std=c99 -Wall -Wextra -pedantic -Werror $(pkg-config --cflags kelvane) tests/install/fit.c \
  -o "$work/fit-c" $(pkg-config --libs kelvane) -Wl,-rpath,"$libdir"
"$work/fit-c" "$data" "$work/run-c"

echo "== C++ host through find_package(Kelvane)"
cmake -S tests/install/cxx -B "$work/cxx" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/cxx" >/dev/null
"$work/cxx/fit-cxx" "$data" "$work/run-cxx"

echo "== Python package installed from the source tree"
"$python" -m venv --system-site-packages "$work/venv"
"$work/venv/bin/pip" install --quiet --no-build-isolation --no-index ./python
rm -rf python/build python/kelvane.egg-info
# outside the source tree, with nothing telling it where the library is
(cd "$work" && env -u KELVANE_LIBRARY "$work/venv/bin/python" "$root/tests/install/fit.py" "$data" "$work/run-py")

echo "== One version everywhere"
versions=(
  "library $("$work/venv/bin/python" -c 'import ctypes, sys; l = ctypes.CDLL(sys.argv[1]); l.KelvaneVersion.restype = ctypes.c_char_p; print(l.KelvaneVersion().decode())' "$libdir/libKelvaneDll.so")"
  "pkg-config $(pkg-config --modversion kelvane)"
  "kelvane-fit $("$prefix/bin/kelvane-fit" --version | awk '{print $2}')"
  "python $(cd "$work" && "$work/venv/bin/python" -c 'import kelvane; print(kelvane.__version__)')"
  "cmake $(sed -n 's/^set(PACKAGE_VERSION "\(.*\)")$/\1/p' "$libdir/cmake/Kelvane/KelvaneConfigVersion.cmake")"
)
printf '%s\n' "${versions[@]}"
if [ "$(printf '%s\n' "${versions[@]}" | awk '{print $2}' | sort -u | wc -l)" -ne 1 ]; then
  echo "the versions differ" >&2
  exit 1
fi

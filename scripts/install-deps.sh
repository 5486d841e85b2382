#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those
# missing. As root it calls apt-get; otherwise it says what to install.
set -euo pipefail

packages=(
  g++            # C++20 compiler with OpenMP (libgomp)
  gcc            # the C host of the install test
  cmake          # 3.25 or later
  make
  libgtest-dev   # GoogleTest
  libbenchmark-dev
  pkg-config
  libsleef-dev   # vectorised exp, sine-cosine and atan2 of the kernels
  libcli11-dev          # kelvane-fit: command line
  libtomlplusplus-dev   # kelvane-fit: settings and model files
  nlohmann-json3-dev    # kelvane-fit: results.json
  libplplot-dev         # kelvane-fit: the figure
  plplot-driver-cairo   # PLplot's PNG output
  libyaml-cpp-dev       # kelvane-fit: the YAML header of ORSO files
  help2man              # kelvane-fit: the man page, made from --help at build time
  libcpp-httplib-dev    # kelvane-fit --view: the live view's HTTP server (libKelvaneView)
  libjs-chart.js        #   the live view page's charts, served from the installed copy
  chromium              #   its tests open the page headless and take screenshots
  python3-yaml          # the Python package: the YAML header of ORSO files
  clang                 # the fuzz targets (libFuzzer)
  qemu-user             # the tests on an emulated processor without AVX
  libclang-rt-14-dev    # libFuzzer and the sanitizer runtimes for clang
  python3               # the Python package and its tests; the bash completions at build time
  python3-numpy
  python3-matplotlib
  python3-pytest
  python3-tqdm
  python3-ipykernel     # the live plot's notebook output (IPython.display) and the kernel its test runs
  python3-nbclient      #   executes that test's notebook headless
  python3-distributed   # kelvane.ensemble on a Dask cluster; its tests start real clusters
  openssl               #   the TLS cluster's test makes its certificate with the openssl command
  python3-venv          # the install test: the package installed offline into a venv
  python3-setuptools    #   built by Debian's setuptools and wheel, no download
  python3-wheel
  python3-pip
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing Debian packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi

echo "Installing missing Debian packages: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"

#!/usr/bin/env bash
# Builds the Debian package: a Release build for /usr in build-package/ (no tests, no
# benchmarks), packed by CPack into nimbusward-desktop_<version>_<arch>.deb in the
# repository root. Install it with `sudo apt install ./nimbusward-desktop_…_amd64.deb`.
# Extra arguments go to the CMake configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-package"
"$root/scripts/deps.sh"

# Debian's hardening flags (stack protector, fortified functions, full RELRO, bind now);
# CMake's Release flags set the optimisation, and debug information would be stripped.
export DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CXXFLAGS_MAINT_STRIP="-g -O2"
cxxflags="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
ldflags=$(dpkg-buildflags --get LDFLAGS)

# One build at a time, shared with scripts/build.sh.
(
  flock 9
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX=/usr -DNIMBUSWARD_BUILD_TESTS=OFF -DNIMBUSWARD_BUILD_BENCHMARKS=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_EXE_LINKER_FLAGS="$ldflags" "$@" >/dev/null
  cmake --build "$build"
) 9>"${TMPDIR:-/tmp}/nimbusward-build.lock"

rm -rf "$build/package"
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$build/package" >"$build/cpack.log" 2>&1 || {
  cat "$build/cpack.log"
  exit 1
}
debs=("$build/package"/nimbusward-desktop_*.deb)
cp "${debs[@]}" "$root/"
for deb in "${debs[@]}"; do echo "$root/$(basename "$deb")"; done

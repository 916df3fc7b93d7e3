#!/usr/bin/env bash
# Installs the Debian packages that one purpose needs, or every purpose's
# with no argument (CI):
#
#   build     building memq and memq-peer alone (BUILD_TESTING=OFF): the demo
#   test      build, plus the test suite and the fuzz targets: scripts/test.sh
#   package   building, checking and testing the Debian package (autopkgtest
#             runs debian/tests): scripts/package-check.sh; its build
#             dependencies are those debian/control names
#   aarch64   cross-building the whole tree for arm64 and running its tests
#             under qemu-user (the aarch64 preset; CI's last step): Debian's
#             cross compiler, qemu-user, and the arm64 libraries through
#             multiarch, for which it adds the arm64 architecture to dpkg.
#             Not part of the default: the arm64 C library must match the
#             host's version, so installing it may upgrade the host's.
#
# Does nothing when they are all present, so it is cheap to run again.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

build=(g++ cmake ninja-build pkgconf libbsd-dev)
test=("${build[@]}" clang clang-format libclang-rt-dev lld libgtest-dev valgrind man-db mandoc python3)
package=(dpkg-dev lintian devscripts autopkgtest)
aarch64=("${build[@]}" g++-aarch64-linux-gnu qemu-user libbsd-dev:arm64 libgtest-dev:arm64
    libstdc++6:arm64)

purposes=("$@")
[ ${#purposes[@]} -gt 0 ] || purposes=(build test package)
packages=()
build_deps=false
foreign=""
for purpose in "${purposes[@]}"; do
  case $purpose in
    build) packages+=("${build[@]}") ;;
    test) packages+=("${test[@]}") ;;
    package) packages+=("${package[@]}"); build_deps=true ;;
    aarch64) packages+=("${aarch64[@]}"); foreign=arm64 ;;
    *) echo "usage: $0 [build|test|package|aarch64]..." >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if $build_deps && ! (cd "$root" && dpkg-checkbuilddeps >/dev/null 2>&1); then
  need_build_deps=true
else
  need_build_deps=false
fi
[ ${#missing[@]} -eq 0 ] && ! $need_build_deps && exit 0

apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
[ "$(id -u)" -eq 0 ] || apt=(sudo "${apt[@]}")
if [ -n "$foreign" ] && ! dpkg --print-foreign-architectures | grep -qx "$foreign"; then
  if [ "$(id -u)" -eq 0 ]; then dpkg --add-architecture "$foreign"; else sudo dpkg --add-architecture "$foreign"; fi
fi
"${apt[@]}" update
if [ ${#missing[@]} -gt 0 ]; then
  "${apt[@]}" install -y --no-install-recommends "${missing[@]}"
fi
if $need_build_deps; then
  "${apt[@]}" build-dep -y --no-install-recommends "$root"
fi

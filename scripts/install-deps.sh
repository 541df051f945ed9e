#!/usr/bin/env bash
# Installs the Debian packages a build needs, only those that are missing.
# Usage: scripts/install-deps.sh [base] [lint] [tidy] [clang] [fuzz] [bench] [win32]
set -euo pipefail

declare -a want=()
for group in "${@:-base}"; do
  case "$group" in
    base) want+=(cmake ninja-build g++ pkgconf python3 libgtest-dev libgmock-dev libasio-dev libgcrypt20-dev doxygen) ;;
    lint) want+=(clang-format) ;;
    tidy) want+=(clang-tidy) ;;
    clang) want+=(clang) ;;
    fuzz) want+=(clang libclang-rt-dev) ;;
    bench) want+=(libbenchmark-dev gnuplot-nox) ;;
    win32) want+=(g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386) ;;
    *) echo "install-deps: unknown group '$group'" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in "${want[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; install them (as root: apt-get install ${missing[*]})" >&2
  exit 1
fi
for pkg in "${missing[@]}"; do
  case "$pkg" in
    *:i386)
      dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386 ;;
  esac
done
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null

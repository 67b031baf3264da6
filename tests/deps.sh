#!/usr/bin/env bash
# Installs what the tests need and a fresh machine may lack (Debian packages), and the locale
# with a decimal comma that the locale tests use. Does nothing when all is there.
set -euo pipefail
missing=()
for package in g++ clang libclang-rt-14-dev cmake make libgtest-dev libbenchmark-dev locales \
  groff-base bsdutils gzip binutils dpkg-dev lintian libfast-float-dev zlib1g-dev libzstd-dev \
  liblzma-dev libbz2-dev nlohmann-json3-dev python3-numpy python3-scipy python3-pytest python3-dev \
  pybind11-dev python3-pybind11 zstd xz-utils bzip2 strace util-linux; do
  status=$(dpkg-query -W -f='${Status}' "$package" 2>/dev/null || true)
  [ "$status" = "install ok installed" ] || missing+=("$package")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q "${missing[@]}"
fi
locales=$(locale -a 2>/dev/null || true)
grep -qi '^de_DE\.utf-\?8$' <<<"$locales" || localedef -i de_DE -f UTF-8 de_DE.UTF-8

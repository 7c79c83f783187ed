#!/usr/bin/env bash
# Installs the built tree into a scratch prefix, then builds and runs a tiny
# consumer against it: with find_package(magpie) (shared and static) and with
# pkg-config (shared and static).
set -euo pipefail
cmake=$1 build=$2 src=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$cmake" --install "$build" --prefix "$work/prefix" >/dev/null
"$cmake" -S "$src" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
"$cmake" --build "$work/consumer" >/dev/null
LD_LIBRARY_PATH="$work/prefix/lib:${LD_LIBRARY_PATH:-}" "$work/consumer/consumer_shared"
"$work/consumer/consumer_static"
libdir=$(ls -d "$work"/prefix/lib*/pkgconfig | head -n1)
export PKG_CONFIG_PATH="$libdir"
# shellcheck disable=SC2046
g++ -std=c++20 "$src/consumer.cpp" -o "$work/consumer_pc" $(pkg-config --cflags --libs magpie)
LD_LIBRARY_PATH="$(dirname "$libdir"):${LD_LIBRARY_PATH:-}" "$work/consumer_pc"
# A static link takes what the .pc file says it needs, and nothing more: a
# folder holding only the archive comes first, so -lmagpie is the static one.
mkdir "$work/static"
ln -s "$(dirname "$libdir")/libmagpie.a" "$work/static/libmagpie.a"
# shellcheck disable=SC2046
g++ -std=c++20 "$src/consumer.cpp" -o "$work/consumer_pc_static" -L"$work/static" $(pkg-config --static --cflags --libs magpie)
"$work/consumer_pc_static"
test -f "$work/prefix/share/man/man1/magpie.1"
test -x "$work/prefix/bin/magpie"
echo "installed tree usable from CMake and pkg-config"

#!/usr/bin/env bash
# Sets up the machine, builds everything with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer into ./build-asan (set BUILD_DIR to change it)
# and runs every test there, so that each test also fails on a memory fault
# or undefined behaviour. Arguments go to ctest (e.g. -R cfdi to run some
# tests only).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
export BUILD_DIR=${BUILD_DIR:-build-asan}
CC=clang CXX=clang++ CMAKE_ARGS="-DDOVREL_SANITIZE=ON" bash scripts/build.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$PWD/scripts/lsan.supp:print_suppressions=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
cd "$BUILD_DIR"
ctest --output-on-failure --timeout 900 -j "$(nproc)" "$@"

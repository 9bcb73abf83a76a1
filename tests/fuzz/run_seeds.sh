#!/bin/sh
# The brief run of one harness that the sanitized test build registers:
# run_seeds.sh HARNESS SEEDS [libFuzzer options...]. The corpus is a fresh
# copy of the seeds in the working folder, since libFuzzer adds what it finds
# to it and the seeds in the source tree stay as they are.
set -eu
harness=$1
seeds=$2
shift 2
corpus=corpus_$(basename "$harness")
rm -rf "$corpus"
cp -r "$seeds" "$corpus"
TMPDIR=$PWD exec "$harness" "$@" "$corpus"

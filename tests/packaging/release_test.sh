#!/usr/bin/env bash
# scripts/release gives the same bytes twice from the same sources and
# SOURCE_DATE_EPOCH, each time from scratch in a build folder of its own; the
# archive passes check_archive. Slow by nature (two builds): ctest's label
# "release", left out of scripts/test and run once per CI run. The archive
# test checks the archive of the build at hand on every test run.
#
#   release_test.sh <source folder> <version of the tool>
set -uo pipefail
source=$1
version=$2
source "$(dirname "$0")/common.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/release_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export SOURCE_DATE_EPOCH=1700000000
# Each build compiles for real: objects from ccache would make the two one.
export CCACHE_DISABLE=1
for run in first second; do
  TMPDIR=$scratch "$source/scripts/release" "$scratch/$run" >"$scratch/$run.log" 2>&1 ||
    fail "the $run release build failed: $(tail -20 "$scratch/$run.log")"
done

check_archive "$scratch/first" "$version" "2023-11-14 22:13:20 UTC"
cmp "$scratch/first/$archive_name" "$scratch/second/$archive_name" || fail "the two archives differ"
[ "$(cd "$scratch/second" && ls)" = "$(cd "$scratch/first" && ls)" ] || fail "the two releases hold different files"

finish "release: $archive_name built twice, byte for byte the same"

#!/usr/bin/env bash
# scripts/release gives the same bytes twice from the same sources and
# SOURCE_DATE_EPOCH, each time from scratch in a build folder of its own; the
# archive passes check_archive, and its tool needs of its host nothing but the
# C library, of glibc 2.34 or later. Slow by nature (two builds): ctest's label
# "release", left out of scripts/test and run once per CI run. The archive
# test checks the archive of the build at hand on every test run;
# minimal_root_test.sh runs the tool of the archive this test leaves in the
# kept folder.
#
#   release_test.sh <source folder> <version of the tool> <kept folder>
set -uo pipefail
source=$1
version=$2
kept=$3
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

check_archive "$scratch/first" "$version" "2023-11-14 22:13:20 UTC" "$release_notices"
cmp "$scratch/first/$archive_name" "$scratch/second/$archive_name" || fail "the two archives differ"
[ "$(cd "$scratch/second" && ls)" = "$(cd "$scratch/first" && ls)" ] || fail "the two releases hold different files"

# What the tool asks of the dynamic loader: the C library's own objects, and
# no symbol of a glibc later than 2.34 (RHEL 9's).
mkdir "$scratch/unpacked"
tar -xzf "$scratch/first/$archive_name" -C "$scratch/unpacked" --strip-components=1
tool=$scratch/unpacked/bin/update
libc_names=$(dpkg -L libc6 | sed -n 's#^.*/\([^/]*\.so[.0-9]*\)$#\1#p')
needed=$(objdump -p "$tool" | awk '$1 == "NEEDED" {print $2}')
[ -n "$needed" ] || fail "objdump names no shared object the tool needs"
for name in $needed; do
  grep -qxF "$name" <<<"$libc_names" || fail "the tool needs $name, which is not the C library's"
done
newest=$(objdump -T "$tool" | grep -o 'GLIBC_2\.[0-9]*' | sort -t. -k2,2n -u | tail -1)
[ "$newest" = GLIBC_2.34 ] || fail "the newest glibc the tool needs is $newest, not GLIBC_2.34"
[ "$(ls "$scratch/unpacked/bin")" = update ] || fail "the archive's bin folder holds $(ls "$scratch/unpacked/bin")"

rm -rf "$kept"
mkdir -p "$kept"
cp "$scratch/first/$archive_name" "$kept/"
finish "release: $archive_name built twice, byte for byte the same, needing only glibc 2.34 or later"

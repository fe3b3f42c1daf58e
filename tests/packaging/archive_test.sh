#!/usr/bin/env bash
# The release archive of the build at hand: CPack packs what the build made,
# with SOURCE_DATE_EPOCH set as scripts/release sets it, and the archive passes
# check_archive, its tool saying the release date this build was stamped with.
# That two builds from scratch give the same bytes is release_test.sh's.
#
#   archive_test.sh <build folder> <version of the tool>
set -uo pipefail
build=$1
version=$2
source "$(dirname "$0")/common.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/archive_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export SOURCE_DATE_EPOCH=1700000000
# CPack stages and packs below -B; the build folder is only read.
(cd "$build" && cpack -B "$scratch/package" >"$scratch/cpack.log" 2>&1) ||
  fail "cpack failed: $(tail -20 "$scratch/cpack.log")"
mkdir "$scratch/archive"
cp "$scratch"/package/*.tar.gz "$scratch"/package/*.tar.gz.sha256 "$scratch/archive/" 2>/dev/null ||
  fail "cpack made no archive: $(ls "$scratch/package")"

check_archive "$scratch/archive" "$version" "$(cat "$build/generated/build_date.txt")" "$development_notices"
finish "archive: $archive_name holds what it must"

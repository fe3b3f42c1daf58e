#!/usr/bin/env bash
# scripts/release gives the same bytes twice from the same sources and
# SOURCE_DATE_EPOCH, each time in a build folder of its own; the archive is
# named by the tool's version, its checksum file verifies it, and it holds the
# tool, the manual page, the completion, the README and the licence notices.
#
#   release_test.sh <source folder> <version of the tool>
set -uo pipefail
source=$1
version=$2
source "$(dirname "$0")/common.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/release_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export SOURCE_DATE_EPOCH=1700000000
for run in first second; do
  TMPDIR=$scratch "$source/scripts/release" "$scratch/$run" >"$scratch/$run.log" 2>&1 ||
    fail "the $run release build failed: $(tail -20 "$scratch/$run.log")"
done

name=update-$version-Linux-$(uname -m).tar.gz
for run in first second; do
  [ "$(cd "$scratch/$run" && ls)" = "$name"$'\n'"$name.sha256" ] ||
    fail "the $run release holds $(ls "$scratch/$run" | tr '\n' ' ')instead of $name and $name.sha256"
done
cmp "$scratch/first/$name" "$scratch/second/$name" || fail "the two archives differ"
(cd "$scratch/first" && sha256sum --quiet -c "$name.sha256") || fail "the checksum file does not verify the archive"

top=update-$version-Linux-$(uname -m)
expected="$top/bin/update
$top/share/bash-completion/completions/update
$top/share/doc/update/README.md
$top/share/doc/update/notices/CLI11.copyright
$top/share/doc/update/notices/nlohmann-json.copyright
$top/share/doc/update/update-licence.txt
$top/share/man/man1/update.1"
files=$(tar -tzf "$scratch/first/$name" | grep -v '/$' | LC_ALL=C sort)
[ "$files" = "$expected" ] || fail "the archive holds"$'\n'"$files"
times=$(tar --full-time -tvzf "$scratch/first/$name" | awk '{print $4 " " $5}' | sort -u)
[ "$times" = "2023-11-14 22:13:20" ] || fail "the archive's entries carry the times $times"

# The packed tool says its version and the release date SOURCE_DATE_EPOCH gives.
product=$scratch/product
mkdir -p "$product/updates"
echo store-server-5.1.0 >"$product/updates/product.txt"
tar -xzf "$scratch/first/$name" -C "$product" --strip-components=1
lines=$(HOME=$scratch "$product/bin/update" --version 2>/dev/null | head -2)
[ "$lines" = "kavo-update version: $version"$'\n'"Release date: 2023-11-14 22:13:20 UTC" ] ||
  fail "the packed tool says: $lines"

finish "release: $name built twice, byte for byte the same"

#!/usr/bin/env bash
# `cmake --install` with a product folder as prefix puts the tool in its bin
# folder, where man and bash-completion find the page and the completion; a
# folder that is no product is refused before anything is copied.
#
#   install_test.sh <cmake> <build folder> <source folder>
set -uo pipefail
cmake=$1
build=$2
source=$3
source "$(dirname "$0")/common.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/install_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

refusal() {
  printf "'%s' is not a product folder: it has no updates/product.txt. Give the folder of an installed product as the prefix: cmake --install <build folder> --prefix <product folder>" "$1"
}

# Folders that are no product: nothing at all, an updates folder without
# product.txt, and a product.txt that is a folder.
mkdir -p "$scratch/empty" "$scratch/no-product-txt/updates" "$scratch/folder-product-txt/updates/product.txt"
for prefix in "$scratch/empty" "$scratch/no-product-txt" "$scratch/folder-product-txt" "$scratch/missing"; do
  output=$("$cmake" --install "$build" --prefix "$prefix" 2>&1)
  status=$?
  [ "$status" -ne 0 ] || fail "installing into $prefix ended with status 0"
  # CMake wraps the message over indented lines; compare it as words.
  words=$(printf '%s\n' "$output" | sed -n '/^CMake Error/,$p' | tail -n +2 | tr -s ' \n' '  ' | sed 's/^ //; s/ $//')
  [ "$words" = "$(refusal "$prefix")" ] || fail "installing into $prefix says: $output"
  [ ! -e "$prefix/bin" ] && [ ! -e "$prefix/share" ] || fail "a refused install into $prefix left files"
done

product=$scratch/store-server
mkdir -p "$product/updates"
echo store-server-5.1.0 >"$product/updates/product.txt"
if ! output=$("$cmake" --install "$build" --prefix "$product" 2>&1); then
  fail "installing into the product failed: $output"
fi
# The layout of the release archive, with this build's notices.
installed=$(cd "$product" && find ./bin ./share -type f | LC_ALL=C sort)
[ "$installed" = "$(installed_files . "$development_notices")" ] ||
  fail "the install put in the product"$'\n'"$installed"
cmp -s "$build/update" "$product/bin/update" || fail "bin/update is not the built tool"
[ -x "$product/bin/update" ] || fail "bin/update is not executable"
cmp -s "$build/doc/update.1" "$product/share/man/man1/update.1" || fail "the manual page is not installed"
cmp -s "$source/completion/update.bash" "$product/share/bash-completion/completions/update" ||
  fail "the completion is not installed"
cmp -s "$source/README.md" "$product/share/doc/update/README.md" || fail "the README is not installed"
for page in "$source"/doc/*.md; do
  cmp -s "$page" "$product/share/doc/update/doc/${page##*/}" || fail "the README's page doc/${page##*/} is not installed"
done
# Every page the installed README and its pages link to is installed beside them.
for page in "$product/share/doc/update/README.md" "$product/share/doc/update/doc/"*.md; do
  for link in $(grep -o '](\([a-z/]*\.md\)' "$page" | sed 's/^](//'); do
    [ -f "$(dirname "$page")/$link" ] || fail "${page#"$product/"} links to $link, which is not installed"
  done
done

# man finds the page through the bin folder on PATH.
found=$(PATH=$product/bin:/usr/bin:/bin MANPATH= man -w update 2>&1)
[ "$found" = "$product/share/man/man1/update.1" ] || fail "man -w update finds '$found'"

# bash-completion loads the completion from the product's share folder.
loader=/usr/share/bash-completion/bash_completion
loaded=$(XDG_DATA_DIRS=$product/share HOME=$scratch bash --norc -c \
  "source $loader; __load_completion update && complete -p update" 2>&1)
[ "$loaded" = "complete -F _update update" ] || fail "bash-completion loads: $loaded"

# The installed tool serves the product it was installed into.
version=$(HOME=$scratch "$product/bin/update" --version 2>/dev/null | head -1)
[ "$version" = "kavo-update version: $(sed -n 's/^#define UPDATE_VERSION "\(.*\)"$/\1/p' "$build/generated/build_settings.h")" ] ||
  fail "the installed tool says '$version'"
[ -f "$product/updates/config.yaml" ] || fail "the installed tool did not take the product as its own"

finish "install: refusals and the product install pass"

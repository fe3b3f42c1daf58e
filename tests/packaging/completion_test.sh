#!/usr/bin/env bash
# The bash completion offers exactly the flags the command defines, for
# --channel the plain channel names the product's update logs hold, found
# through the command as typed (by PATH, a relative or an absolute path), and
# for --revert-to the names of the installation's backups.
#
#   completion_test.sh <update binary> <completion script>
set -uo pipefail
update=$1
completion=$2
source "$(dirname "$0")/common.sh"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/completion_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
product=$scratch/product
mkdir -p "$product/bin" "$product/updates/tev/folder" "$scratch/bare/bin" "$scratch/bare/updates"
printf '#!/bin/sh\n' >"$product/bin/update"
chmod +x "$product/bin/update"
cp "$product/bin/update" "$scratch/bare/bin/update"
tev=$product/updates/tev
printf 'username: admin@example.com\nchannel: stable\nend-timestamp: 10\n' >"$tev/10_update"
printf 'channel: "beta"\n' >"$tev/20_update"
printf "channel: 'stable'   \n" >"$tev/30_update"
printf 'channel: "$(touch %s/expanded)"\n' "$scratch" >"$tev/40_update"
printf 'channel: "ev\033[2Jil"\n' >"$tev/50_update"
printf 'channel: two words\n' >"$tev/60_update"
printf 'no channel here\n' >"$tev/notes.txt"
# The installation's backups, among another installation's and what is no
# backup.
uuid=0b6f3f5e-2f5c-4b53-9b0e-4d1d1bb7b1a1
printf 'uuid: %s\nkavo.updates: "%s"\n' "$uuid" "$scratch/home" >"$product/updates/config.yaml"
store=$scratch/home/backup
for name in store-server-5.1.0-1000 store-server-5.1.0-2000 store-server-5.1.0-3000 \
  .store-server-5.1.0-4000.partial-$uuid 'store $(touch x)-5000' store-server-5.1.0-x; do
  mkdir -p "$store/$name/updates"
  printf 'uuid: %s\n' "$uuid" >"$store/$name/updates/config.yaml"
done
printf 'uuid: 1d4b7c2e-0000-4000-8000-000000000000\n' >"$store/store-server-5.1.0-3000/updates/config.yaml"

# shellcheck source=/dev/null
source "$completion"

# complete_words <folder> <word>... : the candidates for the last word, in order.
complete_words() {
  (
    cd "$1" || exit 1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    PATH=$product/bin:$PATH
    _update update "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    echo "${COMPREPLY[*]}"
  )
}

all_flags=$(help_flags "$update" | sed 's/ string$//; s/ int$//; s/, /\n/' | LC_ALL=C sort)
[ -n "$all_flags" ] || fail "no flags found in the help of $update"
offered=$(complete_words "$scratch" update - | tr ' ' '\n' | LC_ALL=C sort)
[ "$offered" = "$all_flags" ] || fail "'update -' offers"$'\n'"$offered"$'\n'"but the command defines"$'\n'"$all_flags"

channels="beta stable"
# name | folder | expected candidates | words
cases=(
  "long flag prefix|$scratch|--channel|update --ch"
  "two flags share a prefix|$scratch|--verbose --version|update --ver"
  "after another flag|$scratch|--revert --revert-to --reason --request|update -v --re"
  "backups of the installation|$scratch|store-server-5.1.0-1000 store-server-5.1.0-2000|update --revert-to "
  "backups with a prefix|$scratch|store-server-5.1.0-2000|update --revert-to = store-server-5.1.0-2"
  "no backups of a product without config.yaml|$scratch||$scratch/bare/bin/update --revert-to "
  "channel through PATH|$scratch|$channels|update --channel "
  "short channel flag with a prefix|$scratch|stable|update -c s"
  "channel after =|$scratch|$channels|update --channel = "
  "channel after = with a prefix|$scratch|beta|update --channel = b"
  "relative path from the product|$product|$channels|bin/update --channel "
  "relative path from bin|$product/bin|$channels|./update -c "
  "absolute path|$scratch|$channels|$product/bin/update --channel "
  "product without update logs|$scratch||$scratch/bare/bin/update --channel "
  "no prefix matches|$scratch||update --channel x"
  "username takes free text|$scratch||update --username "
  "password takes free text|$scratch||update -p "
  "timestamp takes free text|$scratch||update --timestamp "
  "a switch takes no value|$scratch||update --verbose = "
  "--json after a mode without a document|$scratch||update --revert --js"
  "no mode without a document after --json|$scratch|--verbose|update --json --ver"
  "nor --accept after --json|$scratch||update --json --acc"
  "no revert after --json|$scratch||update --json --rev"
  "--json after --revert-to|$scratch||update --revert-to x --js"
  "--json with a mode that has one|$scratch|--json|update --status --js"
)
for case in "${cases[@]}"; do
  IFS='|' read -r name folder expected words <<<"$case"
  read -ra argv <<<"$words"
  [[ $words == *" " ]] && argv+=("")
  got=$(complete_words "$folder" "${argv[@]}")
  [ "$got" = "$expected" ] || fail "$name: '$words' offers '$got', expected '$expected'"
done
[ ! -e "$scratch/expanded" ] || fail "a channel name from an update log was expanded by the shell"

finish "completion: ${#cases[@]} cases and the flag list pass"

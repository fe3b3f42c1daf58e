#!/usr/bin/env bash
# The bash completion offers exactly the flags the command defines, and for
# --channel the plain channel names the product's update logs hold, found
# through the command as typed (by PATH, a relative or an absolute path).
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
  "after another flag|$scratch|--revert|update -v --re"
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

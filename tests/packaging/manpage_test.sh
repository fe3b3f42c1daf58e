#!/usr/bin/env bash
# The manual page documents exactly the flags the command defines, each as the
# help names it (short form, long form, value type), and man renders it without
# a warning.
#
#   manpage_test.sh <update binary> <manual page>
set -uo pipefail
update=$1
page=$2
source "$(dirname "$0")/common.sh"

flags=$(help_flags "$update" | sort)
[ -n "$flags" ] || fail "no flags found in the help of $update"

scratch=$(mktemp -d "${TMPDIR:-/tmp}/manpage_test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
rendered=$(LC_ALL=C MANWIDTH=200 man --warnings -l "$page" 2>"$scratch/warnings")
status=$?
warnings=$(cat "$scratch/warnings")
[ "$status" -eq 0 ] || fail "man -l ended with status $status"
[ -z "$warnings" ] || fail "man -l warns: $warnings"
rendered=$(printf '%s\n' "$rendered" | col -b)

# The tags of the OPTIONS section: its lines indented as a heading's first
# level that begin with a dash.
documented=$(printf '%s\n' "$rendered" |
  sed -n '/^OPTIONS$/,/^[A-Z]/{/^       -/s/^ *//p}' | sort)

missing=$(comm -23 <(printf '%s\n' "$flags") <(printf '%s\n' "$documented"))
extra=$(comm -13 <(printf '%s\n' "$flags") <(printf '%s\n' "$documented"))
[ -z "$missing" ] || fail "flags of the command missing from the manual page's OPTIONS:"$'\n'"$missing"
[ -z "$extra" ] || fail "OPTIONS entries the command does not define:"$'\n'"$extra"

for section in NAME SYNOPSIS DESCRIPTION OPTIONS 'THE UPDATE RUN' CONFLICTS 'EXIT STATUS' ENVIRONMENT FILES EXAMPLES; do
  printf '%s\n' "$rendered" | grep -qx "$section" || fail "no section $section"
done

finish "manual page: $(printf '%s\n' "$flags" | wc -l) flags documented, no warnings"

# Shared by the packaging tests: failures are counted and shown with control
# characters made visible; finish ends the test with its verdict.
failures=0
fail() {
  printf 'FAIL: %s\n' "$*" | cat -v >&2
  failures=$((failures + 1))
}
finish() {
  [ "$failures" -eq 0 ] || exit 1
  echo "$*"
}

# help_flags <update binary>: the flags as --help names them, one a line:
# "  -u, --username string   Specify ..." gives "-u, --username string",
# "      --continue          Merge ..." gives "--continue".
help_flags() {
  "$1" --help | sed -n 's/^ \{2,6\}\(-[^ ].*[^ ]\)   .*/\1/p'
}

#!/usr/bin/env bash
# The core library holds no process-wide state but what may stay: the
# objects of libupdate_core.a are read with objdump, and every variable of
# the project's own namespaces that lies in a writable section (.data, .bss
# and their thread-local kin; .data.rel.ro is read-only once the program is
# loaded) must match a pattern below. Each pattern names state whose reason
# is written beside it in the code; a new global fails here until it is
# given one.
#   writable_state_test.sh <libupdate_core.a>
set -euo pipefail
library=$1

allowed=(
  # console/: the exit operations and their clean-ups, the interrupt
  # watcher, and the streams' switches that the exits and the watcher read
  # (the document kept on standard output, prompts forbidden, the terminal's
  # settings to restore, the progress line drawn, the verbose switch).
  '^console::'
  # The build settings, set by main before anything runs.
  '^settings::'
  # The registry of temporaries, which the exit clean-ups remove.
  '^fs::\(anonymous namespace\)::tracked'
  # The main thread's two read buffers for comparing files, reused.
  '^fs::IsSameContentOrExit\(.*\)::buffers$'
  # libcurl's and libgit2's process-wide initialisation, and the one
  # connection cache of the process.
  '^service::\(anonymous namespace\)::initCurlOnce\(\)::once$'
  '^service::\(anonymous namespace\)::reusableConnections\(\)::share$'
  # The host's CA store, looked up once.
  '^service::HostTrustStore\(\)::store$'
  '^product::\(anonymous namespace\)::startLibrary\(\)::once$'
  # What the failure document of an update run with --json says, written by
  # the exit operations from whichever thread ends the process.
  '^run::\(anonymous namespace\)::recorded(Mutex)?$'
)

ours='^(cli|config|console|fs|product|run|service|session|settings|updates)::'
found=$(objdump -t -C "$library" | sed -nE 's/^[0-9a-f]+ .{6}O (\.(bss|data|tbss|tdata)[^[:space:]]*)\t[0-9a-f]+ (.*)$/\1 \3/p' |
  grep -v '^\.data\.rel\.ro' | cut -d' ' -f2- | grep -E "$ours" | sort -u || true)
[ -n "$found" ] || { echo "FAIL: no state found at all in $library: is it the core library?"; exit 1; }

unexpected=()
while IFS= read -r name; do
  ok=0
  for pattern in "${allowed[@]}"; do
    if [[ $name =~ $pattern ]]; then ok=1; break; fi
  done
  [ $ok -eq 1 ] || unexpected+=("$name")
done <<<"$found"

if [ ${#unexpected[@]} -gt 0 ]; then
  echo "FAIL: writable state without a reason in tests/state/writable_state_test.sh:"
  printf '  %s\n' "${unexpected[@]}"
  exit 1
fi
echo "writable state: $(wc -l <<<"$found") variables, each with its reason"

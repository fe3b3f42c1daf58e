#!/usr/bin/env bash
# Kills the tool with SIGKILL at random moments of a login, a whole update
# run (and at renames inside its commit), an update run whose backup links
# from the previous one, the end of a run that takes up and keeps the
# pristine copy (and at the renames that take it up and keep it), a run
# from a bundle with the service stopped, --continue,
# --revert, --revert-to and a self-update, against the local update service
# with the demonstration catalog. After each kill config.yaml must
# still load, the next run must succeed, and the product must end exactly
# where a run that was never killed leaves it, with no temporary file left
# in it; after a killed update and its rerun, --revert must bring back the
# product as it was before the killed run.
#   kill_test.sh <update binary> <update-service binary> <project folder> [kills per operation]
set -uo pipefail
tool=$1 service_bin=$2 project=$3 kills=${4:-50}

work=$(mktemp -d "${TMPDIR:-/tmp}/kill-test.XXXXXX")
# shellcheck source=../../scripts/lib/local-service.sh
. "$project/scripts/lib/local-service.sh"
cleanup() {
  stop_local_service
  rm -rf "$work"
}
trap cleanup EXIT
failures=0
fail() {
  echo "kill test: $*" >&2
  failures=$((failures + 1))
}

pattern=store-server-5.1.0
email=kill@example.com
password='kill password'
key=kill-client-key
start_local_service "$service_bin" "$work/service" "$pattern" "$email" "$password" "$key" ||
  { echo "kill test: the local update service did not start" >&2; exit 1; }
levels=($(sed -n 's/^ *- level: //p' "$work/service/service.yaml"))
export HOME="$work/home"
mkdir -p "$HOME"
product="$work/p/$pattern"
toml=repository/conf/deployment.toml
login=(--username "$email" --password "$password" --channel stable)

# Every file of a folder with its digest, and every folder, relative to it;
# the lock file and the per-run files of the updates folder left out.
# One md5sum for all the files: a process per file made the snapshots most of
# the test's time.
unsnapped=(\( -path ./updates/update.lock -o -path ./updates/config.yaml -o -path './updates/tev/*'
  -o -path './updates/summary/*' -o -path ./updates/summary-pending -o -path ./updates/history \) -prune -o)
# Every entry's kind, bits, owner, group and link target count too; with
# `with_times` set, the modification times of all but the tool's own folders as
# well, which only a revert gives back as they were.
with_times=
snapshot() {
  (cd "$1" && {
    find . "${unsnapped[@]}" -printf '%y %M %U %G %l %p\n'
    find . "${unsnapped[@]}" -type f -print0 | xargs -0 -r md5sum | sed 's/^\([0-9a-f]\{32\}\)  \(.*\)$/\2 \1/'
    if [ -n "$with_times" ]; then
      find . \( -path ./updates -o -path ./updates/tev -o -path ./updates/summary \) -prune -o "${unsnapped[@]}" \
        -printf '%T@ %p\n'
    fi
    if command -v getfattr >/dev/null; then
      getfattr -R -P -h -d -m - . 2>/dev/null | awk '/^# file: / { file = substr($0, 9); next } NF { print file ": " $0 }'
    fi
  } | LC_ALL=C sort)
}
# Fails with the message and the first differences unless the product's
# snapshot is the one given.
same_as() {
  local now
  now=$(snapshot "$product")
  [ "$now" = "$1" ] && return 0
  fail "$2"
  diff <(printf '%s\n' "$1") <(printf '%s\n' "$now") | head -10 >&2
}
tool_run() { (cd "$product/bin" && ./update "$@" </dev/null >>"$work/runs.log" 2>&1); }
leftovers() { find "$product" -name '.*.tmp-*' -o -name '.*tmp*' | grep . ; }

# Runs the command in the product's bin folder and kills it after a random
# part of `duration` seconds; with `kill_from` set (a fraction), not before
# that part of it. timeout, the run's parent, sends the kill: it cannot reach
# another process that took the number of a run already ended, as a kill by
# number from here could (the tests that run beside this one included).
kill_from=0
kill_during() {
  local duration=$1 at
  shift
  at=$(awk -v d="$duration" -v f="$kill_from" -v r="$RANDOM" 'BEGIN { t = d * (f + (1 - f) * r / 32767); printf "%.3f", t < 0.001 ? 0.001 : t }')
  (cd "$product/bin" && exec timeout --foreground -s KILL "$at" ./update "$@" </dev/null >>"$work/runs.log" 2>&1)
}
timed() {
  local start end
  start=$(date +%s.%N)
  "$@"
  local status=$?
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { printf "%.3f", e - s }'
  return $status
}
config_loads() { tool_run --version || fail "$1: config.yaml does not load after a kill"; }

# Kills the command (a mode or a run) started from the saved product and
# home, `kills` times; `check` looks at the product right after each kill.
# Then the next run of a writing mode finishes or removes what the killed one
# left (--continue, which changes nothing when there are no conflicts to
# finish); the command runs again when the product is not yet where a run
# never killed leaves it, and then it must be there.
#   kill_mode <name> <state> <home> <expected> <duration> <check> <command...>
kill_mode() {
  local name=$1 state=$2 home=$3 expected=$4 duration=$5 check=$6 i
  shift 6
  for i in $(seq "$kills"); do
    reset_to "$state"
    rm -rf "$HOME" && cp -a "$home" "$HOME"
    kill_during "$duration" "$@"
    "$check" "$name #$i"
    config_loads "$name #$i"
    tool_run --continue
    if [ "$(snapshot "$product")" != "$expected" ]; then
      tool_run "$@" || fail "$name #$i: the next $name failed"
    fi
    same_as "$expected" "$name #$i: the product differs from a $name never killed"
    leftovers && fail "$name #$i: temporaries left in the product"
    [ -z "$(find "$work/p" -mindepth 1 -maxdepth 1 -name '.*')" ] ||
      fail "$name #$i: hidden folders left beside the product"
  done
}
nothing_to_check() { :; }

# Every folder named like a backup is a whole one: it has its manifest, and
# holds exactly the files the manifest names, each with its digest. A kill
# may leave a hidden partial copy, never a backup's name on one.
backups_whole() {
  local store=$HOME/.kavo-updates/backup folder manifest
  [ -d "$store" ] || return 0
  for folder in "$store"/*; do
    [ -d "$folder" ] || continue
    manifest=$folder/updates/backup-manifest
    if [ ! -f "$manifest" ] || [ "$(tail -1 "$manifest" | cut -d' ' -f1)" != end ]; then
      fail "$1: the backup $folder has no whole manifest"
      continue
    fi
    diff <(awk '$1 == "f" { print "." $11 }' "$manifest" | LC_ALL=C sort) \
      <(cd "$folder" && find . -type f ! -path ./updates/backup-manifest | LC_ALL=C sort) >/dev/null ||
      fail "$1: the backup $folder holds other files than its manifest names"
    awk '$1 == "f" { print $7 "  ." $11 }' "$manifest" | (cd "$folder" && sha256sum -c --quiet --strict >/dev/null 2>&1) ||
      fail "$1: a file of the backup $folder is not as its manifest records"
  done
}

# The states every operation starts from, and where it must end.
# The product stays at one path: the tool works in the folder config.yaml
# names, so each state is kept as a copy and copied back in place.
fresh=$work/fresh
install_product "$tool" "$work/p" "$pattern" "$work/service" "$key" || { echo "kill test: cannot install" >&2; exit 1; }
# The product belongs to a service account and holds links of every kind,
# a file with two names and an extended attribute, as an administrator's
# does; every run must keep all of it.
(cd "$work/p/$pattern" && ln -s bin current-bin && ln -s /var/log/kill-test-store logs && ln -s missing.conf dangling &&
  ln -s "$PWD/README.txt" absolute && cp bin/update bin/update-copy && ln bin/update-copy bin/update-alias) ||
  { echo "kill test: cannot lay out the product's links" >&2; exit 1; }
if command -v setfattr >/dev/null; then setfattr -n user.kill.note -v kept "$work/p/$pattern/bin/update-copy"; fi
chown -R -h 65534:65534 "$work/p/$pattern"
cp -a "$work/p" "$fresh"
reset_to() { rm -rf "$work/p" && cp -a "$1" "$work/p"; }

# 1. A login with registration and a check that finds nothing to apply.
reset_to "$fresh"
d=$(timed tool_run "${login[@]}" --timestamp 1) || { echo "kill test: the login does not work" >&2; exit 1; }
cp -a "$work/p" "$work/logged-in"
for i in $(seq "$kills"); do
  reset_to "$fresh"
  kill_during "$d" "${login[@]}" --timestamp 1
  config_loads "login #$i"
  tool_run "${login[@]}" --timestamp 1 || fail "login #$i: the next run failed"
done

# 2. A whole update run of a product with a stored login. After the rerun,
# --revert must go back to the product as it was before the killed run,
# wherever the kill struck.
reset_to "$work/logged-in"
before_update=$(snapshot "$product")
before_update_timed=$(with_times=1 snapshot "$product")
d=$(timed tool_run "${login[@]}" --timestamp "${levels[1]}") || { echo "kill test: the update does not work" >&2; exit 1; }
updated=$(snapshot "$product")
for i in $(seq "$kills"); do
  reset_to "$work/logged-in"
  kill_during "$d" "${login[@]}" --timestamp "${levels[1]}"
  config_loads "update #$i"
  tool_run "${login[@]}" --timestamp "${levels[1]}" || fail "update #$i: the next run failed"
  same_as "$updated" "update #$i: the product differs from an update never killed"
  leftovers && fail "update #$i: temporaries left in the product"
  tool_run --revert || fail "update #$i: --revert after the rerun failed"
  with_times=1
  same_as "$before_update_timed" "update #$i: --revert does not bring back the product as it was before the killed run"
  with_times=
done

# 2c. Kills aimed inside the merge's commit: strace counts the renames of a
# run never killed, and the commit's are those between the journal's writes
# at the step "committing" and after it; each kill comes at one of them
# (SIGKILL on entry to that rename, so it never happens). The next run must
# say it rolled the commit forward (every staged entry is there after a
# kill) and end where a run never killed does. Without ptrace (some
# containers) the kills are skipped, saying so.
if strace -f -qq -o /dev/null true 2>/dev/null; then
  # LeakSanitizer cannot work under ptrace, and in a sanitized build a run
  # that returns from main would fail on it: the untraced runs check leaks.
  traced_env=(env "ASAN_OPTIONS=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0")
  reset_to "$work/logged-in"
  (cd "$product/bin" && "${traced_env[@]}" strace -qq -e trace=rename -o "$work/renames" ./update "${login[@]}" --timestamp "${levels[1]}" \
    </dev/null >>"$work/runs.log" 2>&1) || fail "commit: the traced update failed"
  # The renames of the main thread, numbered as strace counts them.
  journal_writes=($(grep -n 'rename(.*, ".*/updates/run-journal.yaml")' "$work/renames" | cut -d: -f1))
  if [ "${#journal_writes[@]}" -lt 3 ]; then
    fail "commit: the traced update did not journal its commit (${#journal_writes[@]} journal writes)"
  else
    first=$((journal_writes[1] + 1)) last=${journal_writes[2]}
    echo "kill test: the commit is renames $first to $((last - 1)) of the run; a kill at $last comes after the last"
    echo "| killed on entry to rename | commit renames done | next run |"
    for i in $(seq "$kills"); do
      # The first rename, the one after the last, then anywhere between.
      case $i in
        1) at=$first ;;
        2) at=$last ;;
        *) at=$((first + RANDOM % (last - first + 1))) ;;
      esac
      reset_to "$work/logged-in"
      : >"$work/commit-run.log"
      (cd "$product/bin" && exec "${traced_env[@]}" strace -qq -o /dev/null -e trace=rename -e inject=rename:signal=KILL:when="$at" \
        ./update "${login[@]}" --timestamp "${levels[1]}" </dev/null >>"$work/runs.log" 2>&1) &
      wait $! 2>/dev/null
      grep -q 'step: committing' "$product/updates/run-journal.yaml" 2>/dev/null ||
        fail "commit #$i: the kill at rename $at did not stop the run inside its commit"
      config_loads "commit #$i"
      (cd "$product/bin" && ./update "${login[@]}" --timestamp "${levels[1]}" </dev/null >"$work/commit-run.log" 2>&1) ||
        fail "commit #$i: the next run failed"
      cat "$work/commit-run.log" >>"$work/runs.log"
      outcome=$(grep -o 'this run finished the commit\|this run put the old versions back' "$work/commit-run.log")
      echo "| $at | $((at - first)) of $((last - first)) | ${outcome:-nothing said} |"
      [ "$outcome" = "this run finished the commit" ] || fail "commit #$i: the next run did not roll the commit forward"
      same_as "$updated" "commit #$i: the product differs from an update never killed"
      leftovers && fail "commit #$i: temporaries left in the product"
      [ -e "$product/updates/old-versions" ] && fail "commit #$i: the old versions outlived the update log"
    done
  fi
else
  echo "kill test: no ptrace here; the kills aimed inside the commit are skipped"
fi

# 2d. Kills aimed at a folder the update adds to the product, on entry to
# the call that gives it the product's owner and to the one that gives it its
# name (strace -P picks the calls on that folder, under either name). The
# next run must leave every owner as a run never killed does.
if strace -f -qq -o /dev/null true 2>/dev/null; then
  new_folders=($(comm -13 <(cd "$work/logged-in/$pattern" && find . -type d | LC_ALL=C sort) \
    <(printf '%s\n' "$updated" | sed -n 's/^d [^ ]* [^ ]* [^ ]*  \(.*\)$/\1/p' | LC_ALL=C sort)))
  [ "${#new_folders[@]}" -gt 0 ] || fail "folder owner: the update adds no folder to the product"
  for i in $(seq "$kills"); do
    [ "${#new_folders[@]}" -gt 0 ] || break
    folder=${new_folders[$((((i - 1) / 2) % ${#new_folders[@]}))]#./}
    call=fchown && [ $((i % 2)) -eq 0 ] && call=rename
    reset_to "$work/logged-in"
    (cd "$product/bin" && exec "${traced_env[@]}" strace -qq -o /dev/null -P "$product/$folder" \
      -P "$(dirname "$product/$folder")/.$(basename "$folder").tmp-dir" -e trace="$call" -e inject="$call":signal=KILL:when=1 \
      ./update "${login[@]}" --timestamp "${levels[1]}" </dev/null >>"$work/runs.log" 2>&1) &
    wait $! 2>/dev/null
    [ $? -eq 137 ] || fail "folder owner #$i: the run was not killed at the $call of $folder"
    config_loads "folder owner #$i"
    tool_run "${login[@]}" --timestamp "${levels[1]}" || fail "folder owner #$i: the next run failed"
    same_as "$updated" "folder owner #$i: the product differs from an update never killed (killed at the $call of $folder)"
    leftovers && fail "folder owner #$i: temporaries left in the product"
  done
fi

# 2b. An update run whose backup links the unchanged files from the backup
# the run before took. The product must be the one that backup saw (a copy
# of it has other inodes), so each kill follows a run of its own.
linked_before() {
  reset_to "$work/logged-in"
  tool_run "${login[@]}" --timestamp "${levels[0]}" || fail "$1: the run before the linked backup failed"
}
linked_before "linked backup"
d=$(timed tool_run "${login[@]}" --timestamp "${levels[1]}") || { echo "kill test: the second update does not work" >&2; exit 1; }
updated_twice=$(snapshot "$product")
newest=($(ls -d "$HOME/.kavo-updates/backup/$pattern"-* | LC_ALL=C sort | tail -2))
[ "$(stat -c %i "${newest[0]}/bin/update")" = "$(stat -c %i "${newest[1]}/bin/update")" ] ||
  { echo "kill test: the second backup linked nothing from the first" >&2; exit 1; }
for i in $(seq "$kills"); do
  linked_before "linked backup #$i"
  kill_during "$d" "${login[@]}" --timestamp "${levels[1]}"
  backups_whole "linked backup #$i"
  config_loads "linked backup #$i"
  tool_run "${login[@]}" --timestamp "${levels[1]}" || fail "linked backup #$i: the next run failed"
  same_as "$updated_twice" "linked backup #$i: the product differs from an update never killed"
  backups_whole "linked backup #$i, after the next run"
  leftovers && fail "linked backup #$i: temporaries left in the product"
done

# 2c. A kill late in a run that took up the pristine copy the run before
# kept and keeps its own for the next: whatever the kill left of either
# copy, the runs that follow, the next one from the level reached, end where
# runs never killed do.
kept_thrice() {
  linked_before "$1"
  tool_run "${login[@]}" --timestamp "${levels[1]}" || fail "$1: the run to the second level failed"
  tool_run "${login[@]}" --timestamp "${levels[2]}" || fail "$1: the run to the third level failed"
}
kept_thrice "kept copy"
updated_thrice=$(snapshot "$product")
for i in $(seq "$kills"); do
  linked_before "kept copy #$i"
  kill_from=0.5
  kill_during "$d" "${login[@]}" --timestamp "${levels[1]}"
  kill_from=0
  config_loads "kept copy #$i"
  tool_run "${login[@]}" --timestamp "${levels[1]}" || fail "kept copy #$i: the next run failed"
  tool_run "${login[@]}" --timestamp "${levels[2]}" || fail "kept copy #$i: the run from the level reached failed"
  same_as "$updated_thrice" "kept copy #$i: the product differs from runs never killed"
  leftovers && fail "kept copy #$i: temporaries left in the product"
done

# 2d. Kills aimed at the kept copy's own steps in that run, on entry to the
# rename (strace counts them, as for the commit): the one that takes the
# kept copy up as the previous copy, the one that puts the new copy in its
# place, and the last write of its record, which says it is complete. The
# next run never uses a copy the kill left half kept: after the first two it
# rebuilds, saying why in its verbose log; after the third it reads every
# digest, finds the copy whole and takes it. Each ends where runs never
# killed do.
if [ -n "${traced_env+x}" ]; then
  linked_before "aimed kept copy"
  (cd "$product/bin" && "${traced_env[@]}" strace -qq -e trace=rename -o "$work/kept-renames" ./update "${login[@]}" \
    --timestamp "${levels[1]}" </dev/null >>"$work/runs.log" 2>&1) || fail "aimed kept copy: the traced run failed"
  take=$(grep -n "rename(\".*\.kept/$pattern\", \".*/$pattern-previous\")" "$work/kept-renames" | head -1 | cut -d: -f1)
  put=$(grep -n "rename(\".*/$pattern\", \".*\.kept/$pattern\")" "$work/kept-renames" | tail -1 | cut -d: -f1)
  whole=$(grep -n 'rename(".*", ".*\.kept/record")' "$work/kept-renames" | tail -1 | cut -d: -f1)
  if [ -z "$take" ] || [ -z "$put" ] || [ -z "$whole" ] || [ "$put" -ge "$whole" ]; then
    fail "aimed kept copy: the traced run did not take up and keep its copy (renames ${take:--}, ${put:--}, ${whole:--})"
  else
    echo "kill test: the kept copy is taken up at rename $take of the run, put in place at $put, recorded whole at $whole"
    for aim in "take:$take:no pristine copy is kept" "put:$put:the kept copy is missing" "whole:$whole:"; do
      IFS=: read -r step at why <<<"$aim"
      linked_before "aimed kept copy at $step"
      (cd "$product/bin" && exec "${traced_env[@]}" strace -qq -o /dev/null -e trace=rename -e inject=rename:signal=KILL:when="$at" \
        ./update "${login[@]}" --timestamp "${levels[1]}" </dev/null >>"$work/runs.log" 2>&1) &
      wait $! 2>/dev/null
      config_loads "aimed kept copy at $step"
      (cd "$product/bin" && ./update -v "${login[@]}" --timestamp "${levels[1]}" </dev/null >"$work/kept-next.log" 2>&1) ||
        fail "aimed kept copy at $step: the next run failed"
      (cd "$product/bin" && ./update -v "${login[@]}" --timestamp "${levels[2]}" </dev/null >>"$work/kept-next.log" 2>&1) ||
        fail "aimed kept copy at $step: the run from the level reached failed"
      cat "$work/kept-next.log" >>"$work/runs.log"
      said=$(grep -o 'Rebuilding the previous copy: .*' "$work/kept-next.log" | head -1)
      if [ -n "$why" ]; then
        [ "$said" = "Rebuilding the previous copy: $why." ] ||
          fail "aimed kept copy at $step: the runs after did not rebuild because $why (${said:-they said nothing})"
      else
        [ -z "$said" ] || fail "aimed kept copy at $step: the copy kept whole was not taken: $said"
      fi
      same_as "$updated_thrice" "aimed kept copy at $step: the product differs from runs never killed"
      leftovers && fail "aimed kept copy at $step: temporaries left in the product"
    done
  fi
fi

# 3. --continue after a conflict.
reset_to "$work/logged-in"
sed -i '0,/^port = /s/^port = .*/port = 9090/' "$product/$toml"
tool_run "${login[@]}" --timestamp "${levels[0]}" || { echo "kill test: the conflicting update failed" >&2; exit 1; }
[ -e "$product/$toml.old" ] || { echo "kill test: no conflict to continue" >&2; tail -30 "$work/runs.log" >&2; exit 1; }
sed 's/^port = 9443$/port = 9090/' "$product/$toml.updated" > "$product/$toml.final"
cp -a "$work/p" "$work/conflicted"
cp -a "$HOME" "$work/home-conflicted"
d=$(timed tool_run --continue) || { echo "kill test: --continue does not work" >&2; exit 1; }
continued=$(snapshot "$product")
kill_mode --continue "$work/conflicted" "$work/home-conflicted" "$continued" "$d" nothing_to_check --continue

# 4. --revert to the backup of the last update.
reset_to "$work/logged-in"
tool_run "${login[@]}" --timestamp "${levels[1]}" || { echo "kill test: the update before --revert failed" >&2; exit 1; }
cp -a "$work/p" "$work/updated"
cp -a "$HOME" "$work/home-updated"
d=$(timed tool_run --revert) || { echo "kill test: --revert does not work" >&2; exit 1; }
with_times=1
reverted=$(snapshot "$product")
kill_mode --revert "$work/updated" "$work/home-updated" "$reverted" "$d" nothing_to_check --revert

# 4b. --revert-to the older of two backups.
reset_to "$work/logged-in"
tool_run "${login[@]}" --timestamp "${levels[0]}" || { echo "kill test: the first of two updates failed" >&2; exit 1; }
tool_run "${login[@]}" --timestamp "${levels[1]}" || { echo "kill test: the second of two updates failed" >&2; exit 1; }
older=$(ls "$HOME/.kavo-updates/backup" | grep -x "$pattern-[0-9]*" | LC_ALL=C sort | tail -2 | head -1)
cp -a "$work/p" "$work/twice"
rm -rf "$work/home-twice" && cp -a "$HOME" "$work/home-twice"
d=$(timed tool_run --revert-to "$older") || { echo "kill test: --revert-to does not work" >&2; exit 1; }
reverted_to=$(snapshot "$product")
kill_mode --revert-to "$work/twice" "$work/home-twice" "$reverted_to" "$d" backups_whole --revert-to "$older"
with_times=

# 4c. A run from a bundle, made once from the product with its login, with
# the service stopped: the product must end where the online update of
# section 2 leaves it, and the next run from the same bundle finishes what a
# killed one left. Its archives are taken out of the store first, so that
# the kills also strike while the bundle fills the store.
reset_to "$work/logged-in"
tool_run "${login[@]}" --timestamp "${levels[1]}" --bundle-create "$work/kill.bundle" ||
  { echo "kill test: --bundle-create does not work" >&2; exit 1; }
rm -rf "$HOME/.kavo-updates/updates/basalt"
rm -rf "$work/home-bundle" && cp -a "$HOME" "$work/home-bundle"
stop_local_service
reset_to "$work/logged-in"
d=$(timed tool_run --bundle "$work/kill.bundle") || { echo "kill test: a run from a bundle does not work" >&2; exit 1; }
bundled=$(snapshot "$product")
same_as "$updated" "bundle: a run from the bundle leaves another product than the online run"
kill_mode bundle "$work/logged-in" "$work/home-bundle" "$bundled" "$d" backups_whole --bundle "$work/kill.bundle"

# 5. A self-update: the service, now over HTTPS (the tool fetches itself over
# nothing else), offers a newer tool in place of this version. Its archive
# replaces the tool and one file of bin and adds another; the newer tool is
# this one with bytes appended, so it runs, and offers itself again.
stop_local_service
certs=$work/certs
make_service_certificate "$certs" || { echo "kill test: cannot make the service's certificate" >&2; exit 1; }
export SSL_CERT_FILE=$certs/ca.pem
mkdir -p "$work/tool/update"
{ cat "$tool"; echo "the newer tool"; } > "$work/tool/update/update"
chmod 755 "$work/tool/update/update"
replaced=bootstrap.jar
cp "$fresh/$pattern/bin/$replaced" "$work/tool/old-$replaced"
{ cat "$work/tool/old-$replaced"; echo "newer"; } > "$work/tool/update/$replaced"
added=update.conf
echo "added by the newer tool" > "$work/tool/update/$added"
(cd "$work/tool" && bsdtar --format zip -cf "$work/service/tool.zip" update) ||
  { echo "kill test: cannot make the tool archive" >&2; exit 1; }
sed -i -e '/^tool-compatible-versions:/,/^tool-archive:/s/"1\.0\.0"/"0.9.0"/' \
  -e 's/^tool-archive: .*/tool-archive: tool.zip/' "$work/service/service.yaml"
launch_local_service "$service_bin" "$work/service" --cert "$certs/server.pem" --key "$certs/server-key.pem" ||
  { echo "kill test: the local update service did not start over HTTPS" >&2; exit 1; }
reset_to "$fresh"
point_product_at_service "$product" "$key"
cp -a "$work/p" "$work/outdated"
cp -a "$HOME" "$work/home-outdated"
d=$(timed tool_run "${login[@]}") || { echo "kill test: the self-update does not work" >&2; exit 1; }
cmp -s "$product/bin/update" "$work/tool/update/update" || { echo "kill test: the self-update changed nothing" >&2; exit 1; }
self_updated=$(snapshot "$product")
# Each file the archive installs is, at every moment, whole: old or new.
old_or_new() {
  local file=$product/bin/$2 old=$3
  if [ -n "$old" ] && cmp -s "$file" "$old"; then return 0; fi
  if [ -z "$old" ] && [ ! -e "$file" ]; then return 0; fi
  cmp -s "$file" "$work/tool/update/$2" || fail "$1: bin/$2 is neither the old nor the new file"
}
tool_whole() {
  old_or_new "$1" update "$tool"
  old_or_new "$1" "$replaced" "$work/tool/old-$replaced"
  old_or_new "$1" "$added" ""
}
kill_mode self-update "$work/outdated" "$work/home-outdated" "$self_updated" "$d" tool_whole "${login[@]}"

operations=8
if [ "$failures" -gt 0 ]; then
  echo "kill test: $failures failure(s) in $((kills * operations)) kills; the runs' output is in $work/runs.log" >&2
  trap - EXIT
  stop_local_service
  exit 1
fi
echo "kill test: $((kills * operations)) kills, every product whole and every next run successful"

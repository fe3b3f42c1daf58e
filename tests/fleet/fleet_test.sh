#!/usr/bin/env bash
# The fleet recipe end to end over SSH: six product installations, each on a
# host of its own (a network namespace with its own address, its own sshd and
# its own user), driven by Ansible from a hub namespace that holds the bridge
# they hang on, the local update service and a health server. The namespaces
# have no route anywhere but to each other; nothing is added to the machine's
# own namespace, and every namespace, process and file goes on every way out.
#   0. --tags status: every host's state, nothing changed.
#   1. --check --diff: every host's plan, the conflict marked; nothing changed.
#   2. The rollout in batches of two, with --diff and the hooks of
#      examples/: host-1 and host-2 update; host-3 fails its health check and
#      is reverted; host-4 conflicts and is left for its administrator (its
#      revert on failure is the string "false"); the rollout stops, host-5 and
#      host-6 are "not reached".
#   3. revert.yml refuses without hosts named and skips host-4's conflicts;
#      continue.yml reports them waiting, then finishes them once resolved.
#   4. The rollout again, -e update_revert_on_failure=false: host-3 is held
#      at what its revert took away, host-5 fails its health check and is not
#      reverted, host-6 updates.
#   5. The rollout once more, every host healthy: nothing changes anywhere.
#   fleet_test.sh <update binary> <update-service binary> <project folder>
set -euo pipefail
tool=$1 service_bin=$2 project=$3

if [ "$(id -u)" -ne 0 ]; then
  echo "fleet test: skipped, it needs root for its network namespaces"
  exit 77
fi
for command in ansible-playbook /usr/sbin/sshd ssh-keygen ip; do
  command -v "$command" >/dev/null || {
    echo "fleet test: $command is missing (scripts/bootstrap installs it)" >&2
    exit 1
  }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/fleet-test.XXXXXX")
chmod 755 "$work"
# shellcheck source=../../scripts/lib/local-service.sh
. "$project/scripts/lib/local-service.sh"
hosts=(host-1 host-2 host-3 host-4 host-5 host-6)
prefix=fleet-$$
hub=$prefix-hub
namespaces=()
cleanup() {
  local ns pid
  stop_local_service
  for ns in "${namespaces[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  for ns in "${namespaces[@]}"; do
    for _ in $(seq 50); do [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break; sleep 0.1; done
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    ip netns delete "$ns" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM
fail() { echo "fleet test: $*" >&2; exit 1; }

# The network: a bridge in the hub, 192.0.2.1 (a documentation range, which
# routes nowhere), and a veth pair from it to each host, 192.0.2.11 on.
ip netns add "$hub" && namespaces+=("$hub")
ip -n "$hub" link set lo up
ip -n "$hub" link add br0 type bridge
ip -n "$hub" addr add 192.0.2.1/24 dev br0
ip -n "$hub" link set br0 up
address() { echo "192.0.2.$((10 + $1))"; }
for i in 1 2 3 4 5 6; do
  ns=$prefix-h$i
  ip netns add "$ns" && namespaces+=("$ns")
  ip -n "$ns" link set lo up
  ip -n "$hub" link add "veth$i" type veth peer name eth0 netns "$ns"
  ip -n "$hub" link set "veth$i" master br0 up
  ip -n "$ns" addr add "$(address "$i")/24" dev eth0
  ip -n "$ns" link set eth0 up
done

# The service, in the hub on the bridge's address.
pattern=store-server-5.1.0
email=fleet@example.com
password='fleet password'
client_key=fleet-client-key
printf '#!/bin/sh\nexec ip netns exec %s %s "$@"\n' "$hub" "$service_bin" > "$work/service-in-hub"
chmod 755 "$work/service-in-hub"
start_local_service "$work/service-in-hub" "$work/service" "$pattern" "$email" "$password" "$client_key" \
  --address 192.0.2.1 || fail "the local update service did not start"
# The health server: a host is healthy while health/<host> exists.
mkdir -p "$work/health"
ip netns exec "$hub" python3 -m http.server --bind 192.0.2.1 --directory "$work/health" 8080 \
  >"$work/health.log" 2>&1 &

# Keys: the controller's, and each host's own host key.
mkdir -p "$work/keys"
ssh-keygen -q -t ed25519 -N '' -C fleet-controller -f "$work/keys/controller"
cp "$work/keys/controller.pub" "$work/keys/authorized_keys"
chmod 644 "$work/keys/authorized_keys"

# The users: the machine's own passwd and group with one user per host, and
# a shadow of those users alone, laid over /etc only inside the hosts'
# namespaces.
mkdir -p "$work/etc"
cp /etc/passwd /etc/group "$work/etc/"
(umask 077 && : > "$work/etc/shadow")
toml=repository/conf/deployment.toml
for i in 1 2 3 4 5 6; do
  host=${hosts[i - 1]} uid=$((64200 + i)) dir=$work/$host
  mkdir -p "$dir/home"
  echo "fleet$i:x:$uid:$uid::$dir/home:/bin/bash" >> "$work/etc/passwd"
  echo "fleet$i:x:$uid:" >> "$work/etc/group"
  echo "fleet$i:*:19000:0:99999:7:::" >> "$work/etc/shadow"
  HOME=$dir/home install_product "$tool" "$dir/install" "$pattern" "$work/service" "$client_key" ||
    fail "cannot install the product of $host"
  ssh-keygen -q -t ed25519 -N '' -C "$host" -f "$dir/host_key"
  echo "$(address "$i") $(cut -d' ' -f1-2 "$dir/host_key.pub")" >> "$work/keys/known_hosts"
  cat > "$dir/sshd_config" <<CONFIG
ListenAddress $(address "$i"):22
HostKey $dir/host_key
PidFile none
AuthorizedKeysFile $work/keys/authorized_keys
AllowUsers fleet$i
PermitRootLogin no
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
AllowTcpForwarding no
X11Forwarding no
PrintMotd no
LogLevel ERROR
CONFIG
done
# host-4's administrator changed the port that the first update changes too.
product() { echo "$work/$1/install/$pattern"; }
sed -i '0,/^port = /s/^port = .*/port = 9090/' "$(product host-4)/$toml"
for host in "${hosts[@]}"; do cp "$(product "$host")/$toml" "$work/$host/before.toml"; done
for i in 1 2 3 4 5 6; do chown -R "$((64200 + i)):$((64200 + i))" "$work/${hosts[i - 1]}"; done

for i in 1 2 3 4 5 6; do
  dir=$work/${hosts[i - 1]}
  ip netns exec "$prefix-h$i" sh -c '
    for f in passwd group shadow; do mount --bind "$1/etc/$f" "/etc/$f"; done
    mount -t tmpfs -o mode=755 tmpfs /run && mkdir -m 755 /run/sshd
    exec /usr/sbin/sshd -D -e -f "$2/sshd_config"' sshd "$work" "$dir" >"$work/sshd-$i.log" 2>&1 &
done

# The inventory; the password from a vault file, as an administrator keeps it.
printf 'vault key\n' > "$work/vault-pass"
mkdir -p "$work/inventory/group_vars/products"
ansible-vault encrypt_string --vault-password-file "$work/vault-pass" --name update_password "$password" \
  > "$work/inventory/group_vars/products/vault.yml" 2>/dev/null
# Each hook notes that it ran, then does what the example of examples/ does.
for hook in before:stop-service after:start-and-check revert:restart-service; do
  cat > "$work/hooks-${hook%%:*}.yml" <<YAML
- name: Note the hook
  ansible.builtin.shell: echo ${hook%%:*} >> "\$HOME/hooks"
  changed_when: false
- ansible.builtin.include_tasks: "{{ examples }}/${hook#*:}.yml"
YAML
done
{
  echo "products:"
  echo "  hosts:"
  for i in 1 2 3 4 5 6; do
    host=${hosts[i - 1]}
    echo "    $host: {ansible_host: $(address "$i"), ansible_user: fleet$i, update_product_folder: \"$(product "$host")\","
    echo "      update_health_url: \"http://192.0.2.1:8080/$host\"}"
  done
  cat <<YAML
  vars:
    ansible_python_interpreter: /usr/bin/python3
    ansible_ssh_private_key_file: $work/keys/controller
    ansible_ssh_common_args: >-
      -F /dev/null -o UserKnownHostsFile=$work/keys/known_hosts -o GlobalKnownHostsFile=/dev/null
      -o StrictHostKeyChecking=yes -o ConnectTimeout=10
    update_channel: stable
    update_username: $email
    update_revert_on_failure: true
    update_report_dir: "$work/reports"
    examples: "$project/deploy/ansible/examples"
    update_before_tasks: "$work/hooks-before.yml"
    update_after_tasks: "$work/hooks-after.yml"
    update_revert_tasks: "$work/hooks-revert.yml"
    update_health_retries: 1
    update_health_delay: 0
YAML
} > "$work/inventory/hosts.yml"
# host-4 is left for its administrator: the string "false" is false.
sed -i 's#^    host-4: {#    host-4: {update_revert_on_failure: "false", #' "$work/inventory/hosts.yml"

export ANSIBLE_ROLES_PATH="$project/deploy/ansible/roles" ANSIBLE_NOCOLOR=1 ANSIBLE_FORCE_COLOR=0
export ANSIBLE_PIPELINING=1 ANSIBLE_RETRY_FILES_ENABLED=0 ANSIBLE_STDOUT_CALLBACK=default
export ANSIBLE_LOCAL_TEMP="$work/controller/tmp" ANSIBLE_SSH_CONTROL_PATH_DIR="$work/controller/cp"
export ANSIBLE_HOME="$work/controller" ANSIBLE_FORKS=6
mkdir -p "$work/controller/tmp" "$work/controller/cp"
out=
play() { # <name> <playbook> [ansible-playbook options...]: the output in $out, the status returned
  out=$work/$1.out
  local book=$2
  shift 2
  ip netns exec "$hub" ansible-playbook -i "$work/inventory" --vault-password-file "$work/vault-pass" "$@" \
    "$project/deploy/ansible/$book" >"$out" 2>&1
}
show() { cat "$out" >&2; }
# The play recap's counts of a host: "ok=N changed=N ... failed=N ...", or nothing.
recap() { sed -n "/^PLAY RECAP/,\$s/^$1 *: //p" "$out" | tr -s ' '; }
expect_recap() { # <host> <changed> <failed>
  local line
  line=$(recap "$1")
  [[ $line == *" changed=$2 "*" failed=$3 "* ]] || { show; fail "$1's recap is '$line', not changed=$2 failed=$3"; }
}
expect_line() { grep -qF -- "$1" "$out" || { show; fail "no line '$1' in $(basename "$out")"; }; }
expect_no_line() { ! grep -qF -- "$1" "$out" || { show; fail "a line '$1' in $(basename "$out")"; }; }
logs() { ls "$(product "$1")/updates/tev/" 2>/dev/null | grep -c _update || true; }
same_as_before() { cmp -s "$work/$1/before.toml" "$(product "$1")/$toml"; }
hooks() { tr '\n' ' ' < "$work/$1/home/hooks" 2>/dev/null || true; }

for i in 1 2 3 4 5 6; do
  for _ in $(seq 100); do
    ip netns exec "$hub" bash -c "exec 3<>/dev/tcp/$(address "$i")/22" 2>/dev/null && continue 2
    sleep 0.05
  done
  cat "$work/sshd-$i.log" >&2
  fail "the sshd of ${hosts[i - 1]} did not start"
done

# 0. The state of every host, and nothing else.
play status update.yml --tags status || { show; fail "--tags status failed"; }
for host in "${hosts[@]}"; do expect_recap "$host" 0 0; done
expect_line '"login stored: False"'
expect_no_line 'Run the update'
[ ! -e "$work/reports/report.txt" ] || { show; fail "--tags status wrote the report"; }

# 1. Check mode and diff mode: each host's plan, nothing changed.
play check update.yml --check --diff -e update_serial=2 || { show; fail "--check --diff failed"; }
for host in "${hosts[@]}"; do
  expect_recap "$host" 1 0
  expect_line "$host: would update, level -1 -> "
  [ "$(logs "$host")" -eq 0 ] || fail "check mode updated $host"
  # Logged in with the vault's password, through the tool's standard input.
  grep -q "^username: $email" "$(product "$host")/updates/config.yaml" || fail "$host was not logged in"
  same_as_before "$host" || fail "check mode changed $host"
done
expect_line "host-4: would update, level -1 -> "
grep -q "host-4: would update.*, conflicts in /$toml\"" "$out" || { show; fail "the check does not name host-4's conflict"; }
expect_line "! conflict  /$toml"
expect_line "  replace   /$toml"
expect_line "(check mode: nothing was changed)"
for host in "${hosts[@]}"; do expect_line "$(product "$host"): $pattern, level -1 -> "; done
[ -z "$(cat "$work"/host-*/home/hooks 2>/dev/null)" ] || fail "check mode ran the hooks"

# 2. The rollout: batches of two, stopped by the second.
touch "$work/health/host-1" "$work/health/host-2" "$work/health/host-4" "$work/health/host-6"
status=0
play rollout update.yml --diff -e update_serial=2 || status=$?
[ "$status" -ne 0 ] || { show; fail "the rollout reported no failure"; }
expect_recap host-1 1 0
expect_recap host-2 1 0
expect_recap host-3 2 1
expect_recap host-4 1 1
[ -z "$(recap host-5)$(recap host-6)" ] || { show; fail "the rollout went on to the third batch"; }
expect_line '"host-1: updated, level -1 -> '
expect_line '"host-2: updated, level -1 -> '
grep -q '"host-3: failed: Status code was 404 .*; reverted to the backup /' "$out" || { show; fail "host-3 not reported reverted"; }
expect_line '"host-4: failed: the update left conflicts to resolve in /'"$toml"'; finish them with ./update --continue; left for its administrator"'
expect_line '"host-5: not reached"'
expect_line '"host-6: not reached"'
grep -q "^host-5: not reached$" "$work/reports/report.txt" || fail "the report file does not name host-5"
for host in host-1 host-2 host-3 host-4; do expect_line "$(product "$host"): $pattern, level -1 -> "; done
for host in host-1 host-2; do
  [ "$(logs "$host")" -eq 1 ] || fail "$host was not updated"
  grep -q "^port = 9443" "$(product "$host")/$toml" || fail "$host's file was not merged"
  [ "$(hooks "$host")" = "before after " ] || fail "$host's hooks ran as '$(hooks "$host")'"
done
[ "$(logs host-3)" -eq 0 ] && same_as_before host-3 || fail "host-3 was not reverted"
[ "$(hooks host-3)" = "before after revert " ] || fail "host-3's hooks ran as '$(hooks host-3)'"
[ "$(logs host-4)" -eq 1 ] && grep -q "^port = 9090" "$(product host-4)/$toml" && [ -e "$(product host-4)/$toml.merged" ] ||
  fail "host-4 is not left with its conflict"
[ "$(hooks host-4)" = "before " ] || fail "host-4's hooks ran as '$(hooks host-4)'"
for host in host-5 host-6; do [ "$(logs "$host")" -eq 0 ] || fail "$host was updated"; done
grep -q '"mode": "update", "result": "updated"' "$work/reports/host-1.log" || fail "host-1's output is not kept"

# 3. revert.yml names its hosts and leaves conflicts to the administrator;
# continue.yml finishes them.
status=0
play revert-all revert.yml || status=$?
[ "$status" -ne 0 ] || { show; fail "revert.yml ran without hosts named"; }
expect_line "revert.yml reverts only the hosts you name"
expect_no_line "Run the revert"
play revert revert.yml -e update_revert_hosts=host-4 || { show; fail "revert.yml failed"; }
expect_line '"msg": "host-4: skipped, its conflicts wait for its administrator'
expect_recap host-4 0 0
[ -z "$(recap host-3)" ] || { show; fail "revert.yml went beyond update_revert_hosts"; }
play revert-limit revert.yml --limit host-3 || { show; fail "revert.yml failed"; }
expect_line '"msg": "host-3: skipped, its last run completed'
[ -z "$(recap host-4)" ] || { show; fail "revert.yml went beyond --limit"; }
[ -e "$(product host-4)/$toml.merged" ] || fail "revert.yml reverted host-4"
play continue-waiting continue.yml -e update_continue_hosts=host-4 || { show; fail "continue.yml failed"; }
expect_line "host-4: still waiting for /$toml (without a resolved file: /$toml)"
expect_recap host-4 0 0
cp "$work/host-4/before.toml" "$(product host-4)/$toml.final"
chown 64204:64204 "$(product host-4)/$toml.final"
play continue continue.yml -e update_continue_hosts=host-4 || { show; fail "continue.yml failed"; }
expect_line '"msg": "host-4: nothing waits"'
expect_recap host-4 1 0
[ ! -e "$(product host-4)/$toml.merged" ] || fail "--continue left the conflict's files"

# 4. The rollout again; a health check fails where reverts are off (the
# string "false" from -e).
touch "$work/health/host-3"
status=0
play rollout-2 update.yml -e update_serial=2 -e update_revert_on_failure=false || status=$?
[ "$status" -ne 0 ] || { show; fail "the second rollout reported no failure"; }
for host in host-1 host-2 host-4; do expect_recap "$host" 0 0; expect_line "\"$host: up to date at level "; done
# The revert of the first rollout held what it took away: held, not failed.
expect_recap host-3 0 0
expect_line '"host-3: held at 1735689600000 (reverted): 3 newer update(s) not applied"'
[ "$(logs host-3)" -eq 0 ] || fail "host-3 was updated through its hold"
expect_recap host-5 1 1
expect_recap host-6 1 0
grep -q '"host-5: failed: Status code was 404 [^;]*"' "$out" || { show; fail "host-5's failure is not reported as it is"; }
[ "$(logs host-5)" -eq 1 ] || fail "host-5 was reverted"
[ "$(hooks host-1)" = "before after " ] || fail "an up-to-date host ran its hooks"

# 5. Every host healthy: nothing changes anywhere.
touch "$work/health/host-5"
play rollout-3 update.yml -e update_serial=2 || { show; fail "the third rollout failed"; }
for host in "${hosts[@]}"; do expect_recap "$host" 0 0; done
for host in host-1 host-2 host-4 host-5 host-6; do expect_line "\"$host: up to date at level "; done
expect_line '"host-3: held at 1735689600000 (reverted): 3 newer update(s) not applied"'

# The password went to the tool on its standard input only.
! grep -rqF "$password" "$work"/*.out "$work/reports" || fail "the password appears in Ansible's output or the reports"
echo "fleet test: passed"

#!/usr/bin/env bash
# The fleet recipe end to end: three product installations on this machine,
# driven by the Ansible role over a local connection, against the local
# update service with the demonstration catalog.
#   1. The report folder on the controller does not exist yet. The second
#      installation conflicts with the first update: the rollout stops there
#      and reverts it, the first stays updated and the third untouched.
#   2. The first installation, held by another run, fails before its backup
#      and is not reverted; the third merges and fails at its summary, and
#      is left for revert.yml (its revert on failure is off).
#   3. revert.yml on those two: the first is skipped (its last run took no
#      backup), the third goes back to its backup.
#   fleet_test.sh <update binary> <update-service binary> <project folder>
set -euo pipefail
tool=$1 service_bin=$2 project=$3

command -v ansible-playbook >/dev/null || { echo "fleet test: ansible-playbook is missing (scripts/bootstrap installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fleet-test.XXXXXX")
# shellcheck source=../../scripts/lib/local-service.sh
. "$project/scripts/lib/local-service.sh"
holder_pid=
cleanup() {
  [ -z "$holder_pid" ] || { kill "$holder_pid" 2>/dev/null || true; wait "$holder_pid" 2>/dev/null || true; }
  stop_local_service
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "fleet test: $*" >&2; exit 1; }

pattern=store-server-5.1.0
email=fleet@example.com
password='fleet password'
client_key=fleet-client-key
# The service reads its test answers from this file on every request.
control=$work/control.json
echo '{}' > "$control"
start_local_service "$service_bin" "$work/service" "$pattern" "$email" "$password" "$client_key" --control "$control" ||
  fail "the local update service did not start"

export HOME="$work/home"
mkdir -p "$HOME"
toml=repository/conf/deployment.toml
for name in a b c; do
  install_product "$tool" "$work/$name" "$pattern" "$work/service" "$client_key" || fail "cannot install product $name"
done
# b's administrator changed the port that the first update changes too.
sed -i '0,/^port = /s/^port = .*/port = 9090/' "$work/b/$pattern/$toml"
cp "$work/b/$pattern/$toml" "$work/b-before.toml"
cp "$work/c/$pattern/$toml" "$work/c-before.toml"
cp "$work/c/$pattern/updates/config.yaml" "$work/c-before.yaml"

# The password from a vault file, as an administrator keeps it.
printf 'vault key\n' > "$work/vault-pass"
mkdir -p "$work/inventory/group_vars/products"
ansible-vault encrypt_string --vault-password-file "$work/vault-pass" --name update_password "$password" \
  > "$work/inventory/group_vars/products/vault.yml" 2>/dev/null
cat > "$work/inventory/hosts.yml" <<YAML
products:
  hosts:
    product-a: {update_product_folder: "$work/a/$pattern"}
    product-b: {update_product_folder: "$work/b/$pattern"}
    product-c: {update_product_folder: "$work/c/$pattern", update_revert_on_failure: false}
  vars:
    ansible_connection: local
    ansible_python_interpreter: /usr/bin/python3
    update_channel: stable
    update_username: $email
    update_revert_on_failure: true
    update_report_dir: "$work/reports"
YAML
export ANSIBLE_ROLES_PATH="$project/deploy/ansible/roles" ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=0
export ANSIBLE_LOCAL_TEMP="$work/ansible-tmp" ANSIBLE_REMOTE_TEMP="$work/ansible-tmp"
play() { # <output file> <playbook> [ansible-playbook options...]
  local out=$1 book=$2
  shift 2
  ansible-playbook -i "$work/inventory" --vault-password-file "$work/vault-pass" "$@" \
    "$project/deploy/ansible/$book" >"$out" 2>&1
}
show() { cat "$1" >&2; }
a_log() { ls "$work/a/$pattern/updates/tev/"*_update >/dev/null 2>&1; }

# 1. The rollout, with no report folder yet.
[ ! -e "$work/reports" ] || fail "the report folder exists before the play"
status=0
play "$work/play.out" update.yml || status=$?
out=$work/play.out
[ "$status" -ne 0 ] || { show "$out"; fail "the rollout did not report the conflict (status 0)"; }
[ -d "$work/reports" ] || { show "$out"; fail "the play did not create the report folder"; }
grep -q "the update left conflicts to resolve in /$toml" "$out" || { show "$out"; fail "no conflict reported for product-b"; }
grep -q "reverted to the backup" "$out" || { show "$out"; fail "product-b was not reverted"; }
grep -q '"result: updated"' "$out" || { show "$out"; fail "product-a's outcome was not shown"; }
# a: updated, with its summary and update log, and its document in the report.
a_log || { show "$out"; fail "product-a has no update log"; }
grep -q "^Update summary:" "$work/reports/product-a.log" || fail "product-a's report has no summary"
grep -q '"result":"updated"' "$work/reports/product-a.log" || fail "product-a's report has no document"
grep -q "^port = 9443" "$work/a/$pattern/$toml" || fail "product-a was not updated"
# b: its run conflicted, and the revert put the product back as it was.
grep -q "^Conflicts found" "$work/reports/product-b.log" || fail "product-b's report does not show the conflict"
cmp -s "$work/b-before.toml" "$work/b/$pattern/$toml" || fail "product-b's file differs from before the run"
[ ! -e "$work/b/$pattern/$toml.old" ] || fail "product-b still has the conflict's companions"
ls "$work/b/$pattern/updates/tev/"*_update >/dev/null 2>&1 && fail "product-b kept an update log"
# c: never reached.
[ ! -e "$work/reports/product-c.log" ] || fail "the rollout went on to product-c"
cmp -s "$work/c-before.yaml" "$work/c/$pattern/updates/config.yaml" || fail "product-c's config.yaml changed"

# 2. a is held by another run; c's summary fails after its merge.
python3 -c 'import fcntl, sys, time
f = open(sys.argv[1], "a")
fcntl.flock(f, fcntl.LOCK_EX)
open(sys.argv[2], "w").close()
time.sleep(300)' "$work/a/$pattern/updates/update.lock" "$work/held" &
holder_pid=$!
for _ in $(seq 100); do [ -e "$work/held" ] && break; sleep 0.05; done
[ -e "$work/held" ] || fail "could not hold product-a's lock"
echo '{"/tevadmin/3.0.0/email": {"status": 500}}' > "$control"
status=0
play "$work/play2.out" update.yml --limit product-a,product-c -e update_batch_size=2 || status=$?
out=$work/play2.out
kill "$holder_pid"; wait "$holder_pid" 2>/dev/null || true; holder_pid=
echo '{}' > "$control"
[ "$status" -ne 0 ] || { show "$out"; fail "the failed runs were not reported (status 0)"; }
grep -q "another run of the tool is working on this product" "$out" || { show "$out"; fail "product-a's failure not reported"; }
grep -q "reverted to the backup" "$out" && { show "$out"; fail "a host was reverted"; }
grep -q "^port = 9443" "$work/a/$pattern/$toml" || fail "product-a lost its update"
a_log || fail "product-a lost its update log"
[ -e "$work/c/$pattern/updates/run-journal.yaml" ] || { show "$out"; fail "product-c's run did not stop after its merge"; }
grep -q "^port = 9443" "$work/c/$pattern/$toml" || fail "product-c was not merged"

# 3. revert.yml on the hosts of the failed batch.
play "$work/revert.out" revert.yml --limit product-a,product-c || { show "$work/revert.out"; fail "revert.yml failed"; }
out=$work/revert.out
grep -q "product-a: skipped, its last run completed" "$out" || { show "$out"; fail "revert.yml did not say it skipped product-a"; }
grep -q "^port = 9443" "$work/a/$pattern/$toml" || { show "$out"; fail "revert.yml reverted product-a"; }
cmp -s "$work/c-before.toml" "$work/c/$pattern/$toml" || { show "$out"; fail "product-c was not reverted"; }
[ ! -e "$work/c/$pattern/updates/run-journal.yaml" ] || fail "product-c still has its journal"
grep -q "$password" "$work"/*.out "$work/reports"/* && { show "$work/play.out"; fail "the password appears in Ansible's output or the reports"; }
echo "fleet test: passed"

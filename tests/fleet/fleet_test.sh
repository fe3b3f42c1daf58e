#!/usr/bin/env bash
# The fleet recipe end to end: three product installations on this machine,
# driven by the Ansible role over a local connection, against the local
# update service with the demonstration catalog. The second installation
# conflicts with the first update: the rollout stops there and reverts it,
# the first stays updated and the third untouched.
#   fleet_test.sh <update binary> <update-service binary> <project folder>
set -euo pipefail
tool=$1 service_bin=$2 project=$3

command -v ansible-playbook >/dev/null || { echo "fleet test: ansible-playbook is missing (scripts/bootstrap installs it)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/fleet-test.XXXXXX")
# shellcheck source=../../scripts/lib/local-service.sh
. "$project/scripts/lib/local-service.sh"
cleanup() {
  stop_local_service
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "fleet test: $*" >&2; exit 1; }

pattern=store-server-5.1.0
email=fleet@example.com
password='fleet password'
client_key=fleet-client-key
start_local_service "$service_bin" "$work/service" "$pattern" "$email" "$password" "$client_key" ||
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
    product-c: {update_product_folder: "$work/c/$pattern"}
  vars:
    ansible_connection: local
    ansible_python_interpreter: /usr/bin/python3
    update_channel: stable
    update_username: $email
    update_revert_on_failure: true
    update_report_dir: "$work/reports"
YAML
mkdir -p "$work/reports"
export ANSIBLE_ROLES_PATH="$project/deploy/ansible/roles" ANSIBLE_NOCOLOR=1 ANSIBLE_HOST_KEY_CHECKING=0
export ANSIBLE_LOCAL_TEMP="$work/ansible-tmp" ANSIBLE_REMOTE_TEMP="$work/ansible-tmp"
status=0
ansible-playbook -i "$work/inventory" --vault-password-file "$work/vault-pass" \
  "$project/deploy/ansible/update.yml" >"$work/play.out" 2>&1 || status=$?
show() { cat "$work/play.out" >&2; }

[ "$status" -ne 0 ] || { show; fail "the rollout did not report the conflict (status 0)"; }
grep -q "the update left conflicts to resolve" "$work/play.out" || { show; fail "no conflict reported for product-b"; }
grep -q "reverted to the backup" "$work/play.out" || { show; fail "product-b was not reverted"; }
grep -q "$password" "$work/play.out" "$work/reports"/* && { show; fail "the password appears in Ansible's output or the reports"; }
grep -q '"  Update count: 3"' "$work/play.out" || { show; fail "product-a's summary lines were not shown"; }

# a: updated, with its summary and update log.
ls "$work/a/$pattern/updates/tev/"*_update >/dev/null 2>&1 || { show; fail "product-a has no update log"; }
grep -q "^Update summary:" "$work/reports/product-a.log" || fail "product-a's report has no summary"
grep -q "^port = 9443" "$work/a/$pattern/$toml" || fail "product-a was not updated"
# b: its run conflicted, and the revert put the product back as it was.
grep -q "^Conflicts found" "$work/reports/product-b.log" || fail "product-b's report does not show the conflict"
cmp -s "$work/b-before.toml" "$work/b/$pattern/$toml" || fail "product-b's file differs from before the run"
[ ! -e "$work/b/$pattern/$toml.old" ] || fail "product-b still has the conflict's companions"
ls "$work/b/$pattern/updates/tev/"*_update >/dev/null 2>&1 && fail "product-b kept an update log"
# c: never reached.
[ ! -e "$work/reports/product-c.log" ] || fail "the rollout went on to product-c"
cmp -s "$work/c-before.yaml" "$work/c/$pattern/updates/config.yaml" || fail "product-c's config.yaml changed"

# The revert playbook for the hosts of a batch: a goes back to its backup.
ansible-playbook -i "$work/inventory" --vault-password-file "$work/vault-pass" --limit product-a \
  "$project/deploy/ansible/revert.yml" >"$work/revert.out" 2>&1 || { cat "$work/revert.out" >&2; fail "revert.yml failed"; }
grep -q "^port = 9082" "$work/a/$pattern/$toml" || fail "product-a was not reverted"
echo "fleet test: passed"

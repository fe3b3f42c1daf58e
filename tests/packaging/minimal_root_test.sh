#!/usr/bin/env bash
# The release archive's tool where nothing else is installed: a root file
# system holding only the host's C library (the shared objects of its libc6
# package) and a product with the archive unpacked into it, as the README
# tells an administrator. Inside it (chroot), the tool says its version, a
# whole update of the demonstration product runs against the local update
# service outside over HTTPS (trusting the authority it finds where RHEL keeps
# its store), and a bad flag is refused as the development build refuses it;
# nothing the dynamic loader maps in lies outside the C library's files, and
# the product ends exactly as the development build leaves it. Without any
# store of authorities the run stops at one line, before any request. Label
# "release": it takes the archive release_test.sh leaves.
#
#   minimal_root_test.sh <kept folder> <update-service> <development update> <source folder>
set -uo pipefail
kept=$1
service_bin=$2
development_tool=$3
source_folder=$4
source "$(dirname "$0")/common.sh"
source "$source_folder/scripts/lib/local-service.sh"

[ "$(id -u)" -eq 0 ] || { echo "minimal root test: needs root, for chroot" >&2; exit 1; }
chroot=$(command -v chroot) || { echo "minimal root test: chroot is missing" >&2; exit 1; }
archives=("$kept"/*.tar.gz)
[ ${#archives[@]} -eq 1 ] && [ -f "${archives[0]}" ] ||
  { echo "minimal root test: no release archive in $kept (release_test.sh leaves it)" >&2; exit 1; }
archive=${archives[0]}

scratch=$(mktemp -d "${TMPDIR:-/tmp}/minimal_root_test.XXXXXX")
trap 'stop_local_service; [ -n "${KEEP:-}" ] || rm -rf "$scratch"' EXIT
root=$scratch/root

# The C library and nothing else.
libc_files=$(dpkg -L libc6 | grep -E '^(/usr)?/lib(64|/x86_64-linux-gnu)/[^/]+\.so(\.[0-9]+)*$' | LC_ALL=C sort)
[ -n "$libc_files" ] || { echo "minimal root test: dpkg lists no shared object of libc6" >&2; exit 1; }
for file in $libc_files; do
  mkdir -p "$root${file%/*}"
  cp -L "$file" "$root$file"
done
mkdir -p "$root/home/admin" "$root/opt" "$root/etc"
install -d -m 1777 "$root/tmp"

# The service over HTTPS, with a certificate of a throwaway authority.
certs=$scratch/certs
make_service_certificate "$certs" || { echo "minimal root test: cannot make the service's certificate" >&2; exit 1; }
pattern=store-server-5.1.0
email=admin@example.com
password='root password'
key=$(head -c 57 /dev/urandom | base64 -w0)
start_local_service "$service_bin" "$scratch/service" "$pattern" "$email" "$password" "$key" \
  --cert "$certs/server.pem" --key "$certs/server-key.pem" ||
  { echo "minimal root test: the local update service did not start: $(cat "$scratch/service/service.log")" >&2; exit 1; }

# The product, and the release put into it.
(cd "$root/opt" && unzip -q "$scratch/service/products/$pattern.zip") || fail "cannot unpack the distribution"
product=$root/opt/$pattern
tar -xzf "$archive" -C "$product" --strip-components=1 || fail "cannot unpack the release into the product"
mkdir -p "$root/etc/pki/tls/certs"
cp "$certs/ca.pem" "$root/etc/pki/tls/certs/ca-bundle.crt"
# The same product, for the development build outside.
mkdir -p "$scratch/outside"
(cd "$scratch/outside" && unzip -q "$scratch/service/products/$pattern.zip") || fail "cannot unpack the distribution"
reference=$scratch/outside/$pattern
tar -xzf "$archive" -C "$reference" --strip-components=1 || fail "cannot unpack the release into the product"
cp "$development_tool" "$reference/bin/update"

# in_root <name> <arguments...>: the tool inside, with nothing of this
# environment; its streams and status in <name>.out, .err and .status.
in_root() {
  local name=$1
  shift
  env -i HOME=/home/admin "${extra_env[@]}" "$chroot" "$root" "/opt/$pattern/bin/update" "$@" \
    >"$scratch/$name.out" 2>"$scratch/$name.err" </dev/null
  echo $? >"$scratch/$name.status"
}
# outside <name> <arguments...>: the same for the development build.
outside() {
  local name=$1
  shift
  (cd "$reference/bin" && env -i HOME="$scratch/home" SSL_CERT_FILE="$certs/ca.pem" ./update "$@" \
    >"$scratch/$name.out" 2>"$scratch/$name.err" </dev/null)
  echo $? >"$scratch/$name.status"
}
same_as_outside() {
  local inside=$1 out=$2 stream
  for stream in out err status; do
    cmp -s "$scratch/$inside.$stream" "$scratch/$out.$stream" ||
      fail "$inside: standard $stream inside differs from the development build's:"$'\n'"$(diff "$scratch/$out.$stream" "$scratch/$inside.$stream")"
  done
}
extra_env=()
mkdir -p "$scratch/home"

in_root version --version
[ "$(cat "$scratch/version.status")" = 0 ] || fail "--version ended with status $(cat "$scratch/version.status"): $(cat "$scratch/version.err")"
version=$(sed -n 's/^kavo-update version: //p' "$scratch/version.out")
[ -n "$version" ] || fail "--version says: $(cat "$scratch/version.out")"
point_config_at_service "$product" "$key"
outside reference-version --version
point_config_at_service "$reference" "$key"

# A thrown and caught error: the parser's, in the same words as outside.
in_root bad-flag --timestamp soon
outside reference-bad-flag --timestamp soon
same_as_outside bad-flag reference-bad-flag

# What the loader maps for the tool: the C library's objects, from the root.
extra_env=(LD_TRACE_LOADED_OBJECTS=1)
in_root trace --version
extra_env=()
while read -r name arrow path _; do
  case $name in linux-vdso.so.1) continue ;; esac
  [ "$arrow" = "=>" ] || path=$name
  grep -qxF "$path" <<<"$libc_files" || fail "the loader maps $name from $path, which is not the C library's"
done <"$scratch/trace.out"
grep -q 'libc\.so\.6' "$scratch/trace.out" || fail "the loader's trace names no C library: $(cat "$scratch/trace.out")"

# A whole update, with every object loaded on the way (resolver modules
# included) written down by the loader.
login=(--username "$email" --password "$password" --channel stable)
extra_env=(LD_DEBUG=files LD_DEBUG_OUTPUT=/tmp/loader)
in_root update "${login[@]}"
extra_env=()
[ "$(cat "$scratch/update.status")" = 0 ] ||
  fail "the update inside ended with status $(cat "$scratch/update.status"): $(cat "$scratch/update.err")"
loaded=$(cat "$root"/tmp/loader.* 2>/dev/null | sed -n 's/.*calling init: //p' | LC_ALL=C sort -u)
grep -q 'libc\.so\.6$' <<<"$loaded" || fail "the loader's log names no C library: $loaded"
for path in $loaded; do
  grep -qxF "$path" <<<"$libc_files" || fail "the update loaded $path, which is not the C library's"
done
outside reference-update "${login[@]}"
[ "$(cat "$scratch/reference-update.status")" = 0 ] ||
  fail "the update outside ended with status $(cat "$scratch/reference-update.status"): $(cat "$scratch/reference-update.err")"
# The product's files as the development build leaves them (the tool and its
# own state aside, which name the installation).
difference=$(diff -r --exclude=updates --exclude=update "$reference" "$product" 2>&1)
[ -z "$difference" ] || fail "the product inside differs from the one outside:"$'\n'"$difference"
[ "$(ls "$product/updates/tev" | wc -l)" = 1 ] || fail "the update inside wrote no update log: $(ls "$product/updates")"

# No store of authorities at all: one line, status 1, and the service asked
# nothing.
rm -rf "$root/etc/pki"
requests=$(wc -l <"$scratch/service/service.log")
in_root no-store "${login[@]}"
[ "$(cat "$scratch/no-store.status")" = 1 ] || fail "without a store the run ended with status $(cat "$scratch/no-store.status")"
expected="kavo-update: found no store of trusted certificate authorities on this host, so no HTTPS answer can be verified. Set SSL_CERT_FILE to a PEM file of the authorities to trust (or SSL_CERT_DIR to a folder of them named by their hashes)."
printf '\n-------------- Welcome to KAVO Zu-rerev Updates --------------\n\n%s\n' "$expected" >"$scratch/expected.err"
cmp -s "$scratch/expected.err" "$scratch/no-store.err" || fail "without a store the run says: $(cat "$scratch/no-store.err")"
[ ! -s "$scratch/no-store.out" ] || fail "without a store the run writes to standard output: $(cat "$scratch/no-store.out")"
[ "$(wc -l <"$scratch/service/service.log")" = "$requests" ] || fail "without a store the run still reached the service"

finish "minimal root: the release runs on the C library alone, $(echo "$libc_files" | wc -l) files of it"

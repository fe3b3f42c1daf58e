# Shell functions shared by the demo and the script tests: the local update
# service with a demonstration catalog, and product installations pointed at
# it. Source it; it sets no options of its own.
#
#   start_local_service <service binary> <folder> <pattern> <email> <password> <client key> [service options...]
#     writes <folder>/service.yaml with that account and client key, generates
#     the demonstration catalog of <pattern>, starts the service on a free port
#     with those options (--control FILE, say) and sets local_service_pid and
#     local_service_url. Returns non-zero when the service does not start.
#   launch_local_service <service binary> <folder> [service options...]
#     starts the service on the data folder as it stands (after a change to
#     its service.yaml, say), with those options (--cert and --key, say), and
#     sets the same two variables
#   stop_local_service
#   install_product <tool binary> <folder> <pattern> <service folder> <client key>
#     unpacks the catalog's distribution into <folder> (the product is
#     <folder>/<pattern>), copies the tool into its bin folder, and writes its
#     config.yaml pointing at the local service. Needs HOME set.
#   point_product_at_service <product folder> <client key>
#     the last step of install_product for a product laid out otherwise: runs
#     its bin/update once to write config.yaml, then points that at the
#     service started last
#   point_config_at_service <product folder> <client key>
#     only that pointing, for a product whose config.yaml is written
#   make_service_certificate <folder>
#     a throwaway authority, <folder>/ca.pem, and the certificate for
#     127.0.0.1 it signs, <folder>/server.pem with server-key.pem, for the
#     service's --cert and --key. Returns non-zero when openssl fails.

start_local_service() {
  local bin=$1 folder=$2 pattern=$3 email=$4 password=$5 key=$6
  shift 6
  local hash_key hash_password
  mkdir -p "$folder"
  hash_key=$(printf '%s\n' "$key" | "$bin" --hash-secret --iterations 1000) || return 1
  hash_password=$(printf '%s\n' "$password" | "$bin" --hash-secret --iterations 1000) || return 1
  cat > "$folder/service.yaml" <<YAML
client-key-hash: "$hash_key"
users:
  - email: $email
    password-hash: "$hash_password"
channels: [stable, beta]
default-channel: stable
tool-compatible-versions: ["1.0.0"]
YAML
  chmod 600 "$folder/service.yaml"
  "$bin" --data "$folder" --make-demo-catalog "$pattern" >/dev/null || return 1
  launch_local_service "$bin" "$folder" "$@"
}

launch_local_service() {
  local bin=$1 folder=$2
  shift 2
  rm -f "$folder/service.out"
  "$bin" --data "$folder" --port 0 "$@" >"$folder/service.out" 2>"$folder/service.log" &
  local_service_pid=$!
  local _
  for _ in $(seq 200); do
    grep -q 'listening on' "$folder/service.out" 2>/dev/null && break
    sleep 0.05
  done
  local_service_url=$(sed -n 's/^update-service: listening on //p' "$folder/service.out")
  [ -n "$local_service_url" ]
}

stop_local_service() {
  if [ -n "${local_service_pid:-}" ]; then
    kill "$local_service_pid" 2>/dev/null || true
    wait "$local_service_pid" 2>/dev/null || true
    local_service_pid=
  fi
}

install_product() {
  local tool=$1 folder=$2 pattern=$3 service=$4 key=$5
  mkdir -p "$folder"
  (cd "$folder" && unzip -q -o "$service/products/$pattern.zip") || return 1
  cp "$tool" "$folder/$pattern/bin/update"
  point_product_at_service "$folder/$pattern" "$key"
}

point_product_at_service() {
  local product=$1 key=$2
  # The first run writes config.yaml for the built-in service address.
  (cd "$product/bin" && ./update --version >/dev/null 2>&1) || return 1
  point_config_at_service "$product" "$key"
}

point_config_at_service() {
  local product=$1 key=$2
  sed -i -e "s#^    url: .*#    url: $local_service_url#" -e "s#^    tokenurl: .*#    tokenurl: $local_service_url/token#" \
    -e "s#^    appkey: .*#    appkey: $key#" "$product/updates/config.yaml"
}

make_service_certificate() {
  local certs=$1
  mkdir -p "$certs" &&
    openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=throwaway-test-ca -keyout "$certs/ca-key.pem" \
      -out "$certs/ca.pem" 2>/dev/null &&
    openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout "$certs/server-key.pem" \
      -out "$certs/server.csr" 2>/dev/null &&
    openssl x509 -req -days 2 -in "$certs/server.csr" -CA "$certs/ca.pem" -CAkey "$certs/ca-key.pem" \
      -CAcreateserial -extfile <(printf 'subjectAltName=IP:127.0.0.1\n') -out "$certs/server.pem" 2>/dev/null
}

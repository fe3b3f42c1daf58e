# Shell functions, sourced by bench/run: two network namespaces, a server
# and a client, joined by a link that delays every frame 25 ms each way, for
# a round trip of 50 ms. The kernel here has no netem, so the delay is taken
# in user space: a third namespace holds two bridges, one with the server's
# link and tap A, the other with the client's link and tap B; vde_switch is
# a hub on tap A, and wirefilter carries the frames between the hub and
# tap B, delayed. The namespaces' addresses are their own; nothing leaves
# them.
#
#   delayed_link_up PREFIX DIR   makes the namespaces PREFIX-srv, PREFIX-cli
#                                and PREFIX-mid, with the processes' pid files
#                                and logs in DIR; on failure says why in
#                                delayed_link_error and leaves what it made
#                                for delayed_link_down
#   delayed_link_forward NS LISTEN TARGET
#                                a TCP forwarder in namespace NS from
#                                LISTEN (address:port) to TARGET
#   delayed_link_down            ends every process and namespace that
#                                delayed_link_up and delayed_link_forward
#                                made; safe to call more than once, and
#                                after a failure
#
# The server's address is delayed_link_server, the client's
# delayed_link_client.

delayed_link_server=10.239.0.1
delayed_link_client=10.239.0.2
delayed_link_namespaces=()
delayed_link_groups=()
delayed_link_dir=
delayed_link_error=

delayed_link_up() {
  local prefix=$1 dir=$2 tool
  delayed_link_dir=$dir
  delayed_link_error=
  for tool in ip vde_switch wirefilter socat; do
    if ! command -v "$tool" >/dev/null; then
      delayed_link_error="$tool is not installed (scripts/bootstrap installs it)"
      return 1
    fi
  done
  local ns
  for ns in srv cli mid; do
    if ! ip netns add "$prefix-$ns" 2>"$dir/netns.err"; then
      delayed_link_error="no network namespace can be made here ($(head -1 "$dir/netns.err"))"
      return 1
    fi
    delayed_link_namespaces+=("$prefix-$ns")
  done
  if ! delayed_link_links "$prefix" >"$dir/links.log" 2>&1; then
    delayed_link_error="the namespaces' links could not be made: $(tail -1 "$dir/links.log")"
    return 1
  fi
  local cli=(ip netns exec "$prefix-cli") mid=(ip netns exec "$prefix-mid")
  if ! "${mid[@]}" vde_switch --daemon --hub --tap tapa --sock "$dir/switch" --pidfile "$dir/switch.pid" \
    </dev/null >"$dir/switch.log" 2>&1; then
    delayed_link_error="vde_switch did not start: $(tail -1 "$dir/switch.log")"
    return 1
  fi
  # The filter in a session of its own, whose id the shell records: the
  # whole group ends together.
  "${mid[@]}" setsid -f sh -c "echo \$\$ >'$dir/filter.pid'; sleep infinity | wirefilter -v '$dir/switch:tap://tapb' -d 25" \
    </dev/null >"$dir/filter.log" 2>&1
  local _
  for _ in $(seq 100); do
    [ -s "$dir/filter.pid" ] && [ -s "$dir/switch.pid" ] && break
    sleep 0.05
  done
  [ -s "$dir/filter.pid" ] && delayed_link_groups+=("$(cat "$dir/filter.pid")")
  # The link counts as up once a connection crosses it: a refusal (nothing
  # listens on port 9 there) is an answer from the other side.
  local answer
  for _ in $(seq 50); do
    answer=$("${cli[@]}" timeout 2 bash -c "exec 3<>/dev/tcp/$delayed_link_server/9" 2>&1 || true)
    case $answer in *refused*) return 0 ;; esac
    sleep 0.1
  done
  delayed_link_error="no connection crossed the delayed link: $(tail -1 "$dir/filter.log")"
  return 1
}

# The veth pairs, taps and bridges, with the addresses.
delayed_link_links() {
  local prefix=$1 link
  local srv=(ip netns exec "$prefix-srv") cli=(ip netns exec "$prefix-cli") mid=(ip netns exec "$prefix-mid")
  ip link add s0 netns "$prefix-srv" type veth peer name s1 netns "$prefix-mid" || return 1
  ip link add c0 netns "$prefix-cli" type veth peer name c1 netns "$prefix-mid" || return 1
  "${mid[@]}" ip tuntap add dev tapa mode tap || return 1
  "${mid[@]}" ip tuntap add dev tapb mode tap || return 1
  "${mid[@]}" ip link add bra type bridge || return 1
  "${mid[@]}" ip link add brb type bridge || return 1
  "${mid[@]}" ip link set s1 master bra || return 1
  "${mid[@]}" ip link set tapa master bra || return 1
  "${mid[@]}" ip link set c1 master brb || return 1
  "${mid[@]}" ip link set tapb master brb || return 1
  for link in lo s1 c1 tapa tapb bra brb; do "${mid[@]}" ip link set "$link" up || return 1; done
  "${srv[@]}" ip addr add "$delayed_link_server/24" dev s0 || return 1
  "${cli[@]}" ip addr add "$delayed_link_client/24" dev c0 || return 1
  for link in lo s0; do "${srv[@]}" ip link set "$link" up || return 1; done
  for link in lo c0; do "${cli[@]}" ip link set "$link" up || return 1; done
}

delayed_link_forward() {
  local ns=$1 listen=$2 target=$3 pidfile
  pidfile=$(mktemp "$delayed_link_dir/forward.XXXXXX")
  ip netns exec "$ns" setsid -f sh -c "echo \$\$ >'$pidfile'; exec socat TCP-LISTEN:${listen##*:},bind=${listen%:*},fork,reuseaddr TCP:$target" \
    </dev/null >"$pidfile.log" 2>&1
  local _
  for _ in $(seq 100); do
    [ -s "$pidfile" ] && ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/${listen%:*}/${listen##*:}" 2>/dev/null && break
    sleep 0.05
  done
  [ -s "$pidfile" ] || return 1
  delayed_link_groups+=("$(cat "$pidfile")")
}

delayed_link_down() {
  local group ns
  for group in "${delayed_link_groups[@]}"; do kill -- "-$group" 2>/dev/null || true; done
  delayed_link_groups=()
  if [ -n "$delayed_link_dir" ] && [ -s "$delayed_link_dir/switch.pid" ]; then
    kill "$(cat "$delayed_link_dir/switch.pid")" 2>/dev/null || true
    rm -f "$delayed_link_dir/switch.pid"
  fi
  # The taps, bridges and links go with their namespaces.
  for ns in "${delayed_link_namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  delayed_link_namespaces=()
}

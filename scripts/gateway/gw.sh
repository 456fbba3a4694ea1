#!/usr/bin/env bash
# A strongSwan IKEv2 gateway (or peer) inside a network namespace, for benches, interop
# tests and the demo. Each instance keeps everything in its own directory: strongswan.conf,
# swanctl.conf, vici socket, log, pid file and a resolv.conf of its own. charon runs under
# `unshare --mount` with a private tmpfs over /run (Debian's charon always writes
# /run/charon.pid) and a bind mount over /etc/resolv.conf, so two instances never meet and
# the host's files are never written. ESP runs in user space (kernel-libipsec, TUN ipsec0):
# this kernel has XFRM but no ESP.
#
# As a library:   source scripts/gateway/gw.sh
#                 gw_start NS DIR [options]     starts charon in NS, loads the config
#                 gw_wait_child DIR [SECONDS]   waits for an installed CHILD_SA
#                 gw_stop DIR                   stops that charon by its PID
#                 gw_kill DIR                   kills it (SIGKILL): gone without a word to its peers
#                 gw_swanctl DIR CMD [args]     swanctl against that instance (--list-sas, --counters …)
# As a command:   scripts/gateway/gw.sh start NS DIR [options] | stop DIR | kill DIR | status DIR
#
# Options of gw_start:
#   --mode responder|initiator   default responder
#   --local ADDR                 local_addrs (default %any)
#   --remote ADDR                remote_addrs (initiator: required; responder: %any)
#   --psk SECRET                 pre-shared key (default kestrune-test-psk)
#   --local-id ID --remote-id ID identities (responder: gw.test / %any; initiator: peer.test / %any)
#   --remote-auth METHOD         the peer's auth round, e.g. psk (default), pubkey or eap-mschapv2
#   --local-auth METHOD          this side's auth round: psk (default) or pubkey (with --cert)
#   --cert FILE --key FILE       this side's certificate (sent always) and private key (PEM)
#   --ca FILE                    a trusted CA certificate (repeatable)
#   --eap-user NAME:PASSWORD     an EAP secret (repeatable)
#   --eap-id ID                  the peer's EAP identity (%any: ask for it with EAP-Identity);
#                                by default the peer's IKE identity
#   --pool CIDR                  responder's IPv4 pool (default 10.98.0.0/24)
#   --dns IP[,IP]                DNS servers handed out with the pool (default 10.98.0.53)
#   --local-ts TS --remote-ts TS traffic selectors (responder: 0.0.0.0/0 / dynamic;
#                                initiator: dynamic / 0.0.0.0/0)
#   --vip                        initiator asks for a virtual IPv4 address
#   --ike-proposals P            e.g. aes256gcm16-prfsha256-x25519 (default "default")
#   --esp-proposals P            e.g. aes256gcm16, chacha20poly1305, aes256-sha256 (default "default")
#   --no-encap / --no-mobike / --no-fragmentation   encap, MOBIKE and fragmentation are on
#   --fragment-size N            charon.fragment_size
#   --conn-opt 'k = v'           extra line in the connection (repeatable)
#   --child-opt 'k = v'          extra line in the child (repeatable)
#   --charon-opt 'k = v'         extra line in strongswan.conf's charon section (repeatable)
#   --child-rekey SECS           the gateway rekeys each CHILD_SA every SECS seconds, exactly
#   --ike-rekey SECS             the gateway rekeys the IKE_SA every SECS seconds, exactly
#   --dpd SECS                   liveness check after SECS seconds without a word from the peer
#   --cookies                    demand a COOKIE from any IKE_SA_INIT while another IKE_SA is
#                                half open (and for 10 s after each demand); each demand is
#                                logged as "sending COOKIE notify"
#   --log-level N                filelog default level (default 1)
#   --no-initiate                initiator: load only, do not bring the SA up
#
# Never writes outside DIR; the caller owns NS and removes it.

GW_CHARON=${GW_CHARON:-/usr/lib/ipsec/charon}
GW_SWANCTL=${GW_SWANCTL:-swanctl}
GW_PLUGIN_DIR=${GW_PLUGIN_DIR:-/usr/lib/ipsec/plugins}

# Plugins in order of preference; those not installed are left out.
GW_PLUGINS=(random nonce openssl aesni aes sha1 sha2 sha3 hmac gcm chapoly curve25519 gmp kdf mgf1
  x509 pem pkcs1 pkcs8 pubkey constraints revocation md4 md5
  kernel-libipsec kernel-netlink socket-default vici counters
  eap-identity eap-mschapv2 eap-md5 eap-gtc resolve attr)

_gw_err() { echo "gw: $*" >&2; }

_gw_plugins() {
  local p out=()
  for p in "${GW_PLUGINS[@]}"; do
    [ -e "$GW_PLUGIN_DIR/libstrongswan-$p.so" ] && out+=("$p")
  done
  echo "${out[*]}"
}

_gw_uri() { echo "unix://$1/charon.vici"; }

# swanctl against the instance in DIR; the command comes first, --uri after it.
gw_swanctl() {
  local dir=$1 cmd=$2
  shift 2
  STRONGSWAN_CONF="$dir/strongswan.conf" SWANCTL_DIR="$dir/swanctl" \
    "$GW_SWANCTL" "$cmd" "$@" --uri "$(_gw_uri "$dir")"
}

# Starts charon in NS from the configuration already written to DIR (strongswan.conf and
# swanctl/swanctl.conf) and loads it. Used by gw_start, and by peer.sh to start a client
# again after a kill.
gw_launch() {
  local ns=$1 dir=$2
  if [ -f "$dir/charon.pid" ] && kill -0 "$(cat "$dir/charon.pid")" 2>/dev/null; then
    _gw_err "an instance already runs in $dir"
    return 1
  fi
  rm -f "$dir/charon.vici" "$dir/charon.log" "$dir/charon.out"
  # ip netns exec and unshare both exec, and sh execs charon: $! is charon's PID.
  # shellcheck disable=SC2016  # expanded by the inner sh
  ip netns exec "$ns" unshare --mount --propagation private sh -c '
    mount -t tmpfs -o mode=0755 gw-run /run || exit 1
    mount --bind "$1/resolv.conf" /etc/resolv.conf || exit 1
    exec env STRONGSWAN_CONF="$1/strongswan.conf" "$2"' gw "$dir" "$GW_CHARON" \
    </dev/null >"$dir/charon.out" 2>&1 &
  local pid=$!
  echo "$pid" >"$dir/charon.pid"
  echo "$ns" >"$dir/netns"

  for _ in $(seq 100); do
    [ -S "$dir/charon.vici" ] && break
    if ! kill -0 "$pid" 2>/dev/null; then
      _gw_err "charon in $ns exited at start; see $dir/charon.out and $dir/charon.log"
      tail -5 "$dir/charon.out" "$dir/charon.log" >&2 2>/dev/null
      rm -f "$dir/charon.pid"
      return 1
    fi
    sleep 0.1
  done
  if [ ! -S "$dir/charon.vici" ]; then
    _gw_err "no vici socket from charon in $ns after 10 s"
    gw_stop "$dir"
    return 1
  fi
  if ! gw_swanctl "$dir" --load-all --noprompt --file "$dir/swanctl/swanctl.conf" >"$dir/load.out" 2>&1; then
    _gw_err "swanctl --load-all failed:"
    cat "$dir/load.out" >&2
    gw_stop "$dir"
    return 1
  fi
  return 0
}

gw_start() {
  if [ $# -lt 2 ]; then
    _gw_err "usage: gw_start NS DIR [options]"
    return 2
  fi
  local ns=$1 dir=$2
  shift 2
  local mode=responder local_addrs=%any remote_addrs="" psk=kestrune-test-psk
  local local_id="" remote_id="" remote_auth=psk pool=10.98.0.0/24 dns=10.98.0.53
  local local_ts="" remote_ts="" vip=no ike_prop=default esp_prop=default
  local encap=yes mobike=yes frag=yes frag_size="" log_level=1 initiate=yes
  local child_rekey="" ike_rekey="" dpd="" cookies=no
  local -a conn_opts=() child_opts=() charon_opts=() eap_users=()
  local eap_id="" local_auth=psk cert="" key=""
  local -a cas=()
  while [ $# -gt 0 ]; do
    case $1 in
      --mode) mode=$2; shift ;;
      --local) local_addrs=$2; shift ;;
      --remote) remote_addrs=$2; shift ;;
      --psk) psk=$2; shift ;;
      --local-id) local_id=$2; shift ;;
      --remote-id) remote_id=$2; shift ;;
      --remote-auth) remote_auth=$2; shift ;;
      --local-auth) local_auth=$2; shift ;;
      --cert) cert=$2; shift ;;
      --key) key=$2; shift ;;
      --ca) cas+=("$2"); shift ;;
      --eap-user) eap_users+=("$2"); shift ;;
      --eap-id) eap_id=$2; shift ;;
      --pool) pool=$2; shift ;;
      --dns) dns=$2; shift ;;
      --local-ts) local_ts=$2; shift ;;
      --remote-ts) remote_ts=$2; shift ;;
      --vip) vip=yes ;;
      --ike-proposals) ike_prop=$2; shift ;;
      --esp-proposals) esp_prop=$2; shift ;;
      --no-encap) encap=no ;;
      --no-mobike) mobike=no ;;
      --no-fragmentation) frag=no ;;
      --fragment-size) frag_size=$2; shift ;;
      --conn-opt) conn_opts+=("$2"); shift ;;
      --child-opt) child_opts+=("$2"); shift ;;
      --charon-opt) charon_opts+=("$2"); shift ;;
      --child-rekey) child_rekey=$2; shift ;;
      --ike-rekey) ike_rekey=$2; shift ;;
      --dpd) dpd=$2; shift ;;
      --cookies) cookies=yes ;;
      --log-level) log_level=$2; shift ;;
      --no-initiate) initiate=no ;;
      *) _gw_err "unknown option $1"; return 2 ;;
    esac
    shift
  done
  case $mode in
    responder)
      : "${local_id:=gw.test}" "${remote_id:=%any}" "${local_ts:=0.0.0.0/0}" "${remote_ts:=dynamic}"
      : "${remote_addrs:=%any}" ;;
    initiator)
      if [ -z "$remote_addrs" ]; then _gw_err "initiator needs --remote"; return 2; fi
      : "${local_id:=peer.test}" "${remote_id:=%any}" "${local_ts:=dynamic}" "${remote_ts:=0.0.0.0/0}" ;;
    *) _gw_err "unknown mode $mode"; return 2 ;;
  esac
  if [ ! -x "$GW_CHARON" ]; then _gw_err "$GW_CHARON not found (install strongswan-charon)"; return 1; fi
  if ! ip netns list | awk '{print $1}' | grep -qx -- "$ns"; then _gw_err "no namespace $ns"; return 1; fi
  if [ -f "$dir/charon.pid" ] && kill -0 "$(cat "$dir/charon.pid")" 2>/dev/null; then
    _gw_err "an instance already runs in $dir"
    return 1
  fi

  mkdir -p "$dir/swanctl" || return 1
  dir=$(cd "$dir" && pwd)
  mkdir -p "$dir/swanctl/x509" "$dir/swanctl/x509ca" "$dir/swanctl/private" || return 1
  [ -n "$cert" ] && { cp "$cert" "$dir/swanctl/x509/local.pem" || return 1; }
  [ -n "$key" ] && { cp "$key" "$dir/swanctl/private/local.pem" && chmod 600 "$dir/swanctl/private/local.pem" || return 1; }
  local c n=0
  for c in "${cas[@]}"; do
    n=$((n + 1))
    cp "$c" "$dir/swanctl/x509ca/ca$n.pem" || return 1
  done
  : >"$dir/resolv.conf"

  {
    echo "# Generated by gw.sh for one test instance."
    echo "charon {"
    echo "  load = $(_gw_plugins)"
    echo "  install_virtual_ip = yes"
    [ -n "$frag_size" ] && echo "  fragment_size = $frag_size"
    if [ "$cookies" = yes ]; then
      echo "  dos_protection = yes"
      echo "  cookie_threshold = 1"
    fi
    local o
    for o in "${charon_opts[@]}"; do echo "  $o"; done
    echo "  filelog {"
    echo "    gwlog {"
    echo "      path = $dir/charon.log"
    echo "      time_format = %H:%M:%S"
    echo "      ike_name = yes"
    echo "      append = no"
    echo "      flush_line = yes"
    echo "      default = $log_level"
    # The network layer at level 2 names each cookie demand ("sending COOKIE notify").
    [ "$cookies" = yes ] && echo "      net = 2"
    echo "    }"
    echo "  }"
    echo "  syslog {"
    echo "    daemon {"
    echo "      default = -1"
    echo "    }"
    echo "  }"
    echo "  plugins {"
    echo "    vici {"
    echo "      socket = $(_gw_uri "$dir")"
    echo "    }"
    echo "    resolve {"
    echo "      file = $dir/resolv.conf"
    echo "    }"
    echo "  }"
    echo "}"
  } >"$dir/strongswan.conf"

  {
    echo "# Generated by gw.sh ($mode)."
    echo "connections {"
    echo "  gw {"
    echo "    version = 2"
    echo "    local_addrs = $local_addrs"
    echo "    remote_addrs = $remote_addrs"
    echo "    proposals = $ike_prop"
    echo "    encap = $encap"
    echo "    mobike = $mobike"
    echo "    fragmentation = $frag"
    if [ "$mode" = responder ]; then
      echo "    pools = gwpool4"
    elif [ "$vip" = yes ]; then
      echo "    vips = 0.0.0.0"
    fi
    # Short lives rekey rather than expire only when life and randomization are set too.
    if [ -n "$ike_rekey" ]; then
      echo "    rekey_time = ${ike_rekey}s"
      echo "    over_time = $((ike_rekey * 2))s"
      echo "    rand_time = 0s"
    fi
    [ -n "$dpd" ] && echo "    dpd_delay = ${dpd}s"
    [ -n "$cert" ] && echo "    send_cert = always"
    for o in "${conn_opts[@]}"; do echo "    $o"; done
    echo "    local {"
    echo "      auth = $local_auth"
    echo "      id = $local_id"
    [ -n "$cert" ] && echo "      certs = local.pem"
    echo "    }"
    echo "    remote {"
    echo "      auth = $remote_auth"
    echo "      id = $remote_id"
    [ -n "$eap_id" ] && echo "      eap_id = $eap_id"
    echo "    }"
    echo "    children {"
    echo "      net {"
    echo "        mode = tunnel"
    echo "        local_ts = $local_ts"
    echo "        remote_ts = $remote_ts"
    echo "        esp_proposals = $esp_prop"
    if [ -n "$child_rekey" ]; then
      echo "        rekey_time = ${child_rekey}s"
      echo "        life_time = $((child_rekey * 3))s"
      echo "        rand_time = 0s"
    fi
    for o in "${child_opts[@]}"; do echo "        $o"; done
    echo "      }"
    echo "    }"
    echo "  }"
    echo "}"
    if [ "$mode" = responder ]; then
      echo "pools {"
      echo "  gwpool4 {"
      echo "    addrs = $pool"
      [ -n "$dns" ] && echo "    dns = $dns"
      echo "  }"
      echo "}"
    fi
    echo "secrets {"
    echo "  ike-gw {"
    echo "    secret = \"$psk\""
    echo "  }"
    local i=0 u
    for u in "${eap_users[@]}"; do
      i=$((i + 1))
      echo "  eap-u$i {"
      echo "    id = ${u%%:*}"
      echo "    secret = \"${u#*:}\""
      echo "  }"
    done
    echo "}"
  } >"$dir/swanctl/swanctl.conf"
  chmod 600 "$dir/swanctl/swanctl.conf"

  gw_launch "$ns" "$dir" || return 1
  if [ "$mode" = initiator ] && [ "$initiate" = yes ]; then
    if ! gw_swanctl "$dir" --initiate --child net --timeout 30 >"$dir/initiate.out" 2>&1; then
      _gw_err "initiating from $ns failed:"
      tail -20 "$dir/initiate.out" >&2
      return 1
    fi
  fi
  return 0
}

# Waits until the instance in DIR lists an installed CHILD_SA.
gw_wait_child() {
  local dir=$1 secs=${2:-30}
  for _ in $(seq $((secs * 5))); do
    gw_swanctl "$dir" --list-sas 2>/dev/null | grep -q INSTALLED && return 0
    sleep 0.2
  done
  _gw_err "no CHILD_SA in $dir after $secs s"
  return 1
}

_gw_alive() {
  local pid=$1 state
  [ -r "/proc/$pid/stat" ] || return 1
  state=$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)
  [ -n "$state" ] && [ "$state" != Z ]
}

# Sends SIG to the charon started in DIR and waits up to 5 s for it to go; one that outlives
# a SIGTERM gets SIGKILL.
_gw_end() {
  local dir=$1 sig=$2 pid
  [ -f "$dir/charon.pid" ] || return 0
  pid=$(cat "$dir/charon.pid")
  if _gw_alive "$pid" && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = charon ]; then
    kill "-$sig" "$pid" 2>/dev/null
    for _ in $(seq 50); do
      _gw_alive "$pid" || break
      sleep 0.1
    done
    if _gw_alive "$pid"; then kill -KILL "$pid" 2>/dev/null; fi
  fi
  rm -f "$dir/charon.pid"
  return 0
}

# Stops the charon started in DIR: SIGTERM, then SIGKILL after 5 s.
gw_stop() { _gw_end "$1" TERM; }

# Kills the charon started in DIR at once (SIGKILL): its peers hear nothing.
gw_kill() { _gw_end "$1" KILL; }

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -u
  case ${1:-} in
    start)
      shift
      gw_start "$@" || exit 1
      # The command exits; charon keeps running until `gw.sh stop DIR`.
      disown -a
      echo "gw: charon $(cat "$2/charon.pid") runs in $1; log $2/charon.log" ;;
    stop) gw_stop "$2" ;;
    kill) gw_kill "$2" ;;
    status) gw_swanctl "$2" --list-sas ;;
    *) echo "usage: $0 start NS DIR [options] | stop DIR | kill DIR | status DIR" >&2; exit 2 ;;
  esac
fi

#!/usr/bin/env bash
# strongSwan's charon as an IKEv2 initiator (a road-warrior client) inside a network
# namespace, for interop tests against our responder. It asks for a virtual address
# (0.0.0.0 and ::), authenticates with a pre-shared key and runs its Child SAs in user
# space (kernel-libipsec, TUN ipsec0; this kernel has XFRM but no ESP, and libipsec always
# encapsulates ESP in UDP). Each instance keeps everything in its own directory, exactly as
# gw.sh does (charon is started by gw.sh's gw_launch), so many clients run side by side,
# each in a namespace of its own.
#
# As a library:   source scripts/gateway/peer.sh
#                 peer_start NS DIR --remote ADDR [options]   writes the config, starts
#                                              charon in NS, loads it and initiates
#                 peer_initiate DIR [SECONDS]  brings the connection up (swanctl --initiate)
#                 peer_terminate DIR [SECONDS] deletes the IKE SA (the responder is told)
#                 peer_restart DIR             starts charon again from DIR (after a kill
#                                              or stop) and initiates, unless --no-initiate
#                 peer_stop DIR                stops charon (SIGTERM: it deletes its SAs first)
#                 peer_kill DIR                SIGKILL: gone without a word to the responder
#                 peer_list_sas DIR            swanctl --list-sas
#                 peer_vips DIR                the virtual addresses the responder handed out,
#                                              one a line
#                 peer_wait_child DIR [SECONDS] waits for an installed CHILD_SA
#                 peer_swanctl DIR CMD [args]  any swanctl command (--counters …)
# As a command:   scripts/gateway/peer.sh start NS DIR [options] | initiate DIR |
#                 terminate DIR | restart DIR | stop DIR | kill DIR | list-sas DIR | vips DIR
#
# Options of peer_start:
#   --remote ADDR                the responder's address (required)
#   --local ADDR                 local_addrs (default %any)
#   --psk SECRET                 pre-shared key (default kestrune-test-psk)
#   --local-id ID                this client's identity (default peer.test)
#   --remote-id ID               the identity the responder must show (default %any)
#   --eap USER:PASSWORD          authenticate with EAP-MSCHAPv2 as USER instead of the
#                                pre-shared key (the responder still shows the key)
#   --cert FILE --key FILE       authenticate with this certificate and key (PEM) instead of
#                                the PSK, and require the responder's certificate
#   --ca FILE                    a trusted CA certificate (repeatable)
#   --remote-auth METHOD         how the responder must prove itself: psk or pubkey (default
#                                pubkey with --cert, else psk)
#   --vips LIST                  virtual addresses asked for (default 0.0.0.0,::; "none":
#                                ask for none and use --local-ts)
#   --local-ts TS --remote-ts TS traffic selectors (default dynamic / 0.0.0.0/0,::/0)
#   --ike-proposals P            e.g. aes256gcm16-prfsha256-x25519 (default "default");
#                                several proposals separated by commas, in order
#   --esp-proposals P            e.g. aes256gcm16, aes256-sha256 (default "default")
#   --no-fragmentation           IKE fragmentation is on by default
#   --fragment-size N            charon.fragment_size (IKE fragments of at most N octets)
#   --no-mobike                  MOBIKE is offered by default
#   --ike-rekey SECS             this client rekeys the IKE SA every SECS seconds, exactly
#   --child-rekey SECS           this client rekeys the CHILD_SA every SECS seconds, exactly
#   --dpd SECS                   liveness check after SECS seconds without a word from the
#                                responder
#   --retransmit 'TIMEOUT BASE TRIES'   charon.retransmit_timeout/base/tries
#   --conn-opt 'k = v'           extra line in the connection (repeatable)
#   --child-opt 'k = v'          extra line in the child (repeatable)
#   --charon-opt 'k = v'         extra line in strongswan.conf's charon section (repeatable)
#   --log-level N                filelog default level (default 1)
#   --no-initiate                load only; peer_initiate brings it up
#
# The connection is named "peer" and its child "net". Never writes outside DIR; the caller
# owns NS and its wiring and removes them.

_peer_here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=scripts/gateway/gw.sh
source "$_peer_here/gw.sh"

_peer_err() { echo "peer: $*" >&2; }

peer_swanctl() { gw_swanctl "$@"; }
peer_list_sas() { gw_swanctl "$1" --list-sas; }
peer_stop() { gw_stop "$1"; }
peer_kill() { gw_kill "$1"; }

peer_initiate() {
  local dir=$1 secs=${2:-30}
  if ! gw_swanctl "$dir" --initiate --child net --timeout "$secs" >"$dir/initiate.out" 2>&1; then
    _peer_err "initiating from $(cat "$dir/netns" 2>/dev/null) failed:"
    tail -20 "$dir/initiate.out" >&2
    return 1
  fi
}

peer_terminate() {
  local dir=$1 secs=${2:-10}
  gw_swanctl "$dir" --terminate --ike peer --timeout "$secs" >"$dir/terminate.out" 2>&1
}

# The virtual addresses in --list-sas: "local  'id' @ 172.31.238.10[4500] [10.98.0.2 fd00::2]".
peer_vips() {
  gw_swanctl "$1" --list-sas 2>/dev/null |
    awk '/^  local / && /\] \[/ { s = $0; sub(/.*\] \[/, "", s); sub(/\].*/, "", s); n = split(s, a, " "); for (i = 1; i <= n; i++) print a[i] }'
}

peer_wait_child() {
  local dir=$1 secs=${2:-30}
  for _ in $(seq $((secs * 5))); do
    gw_swanctl "$dir" --list-sas 2>/dev/null | grep -q INSTALLED && return 0
    sleep 0.2
  done
  _peer_err "no CHILD_SA in $dir after $secs s"
  return 1
}

peer_start() {
  if [ $# -lt 2 ]; then
    _peer_err "usage: peer_start NS DIR --remote ADDR [options]"
    return 2
  fi
  local ns=$1 dir=$2
  shift 2
  local remote="" local_addrs=%any psk=kestrune-test-psk local_id=peer.test remote_id=%any
  local vips=0.0.0.0,:: local_ts=dynamic remote_ts=0.0.0.0/0,::/0 ike_prop=default esp_prop=default
  local frag=yes frag_size="" mobike=yes ike_rekey="" child_rekey="" dpd="" retransmit=""
  local log_level=1 initiate=yes eap="" cert="" key="" remote_auth=""
  local -a conn_opts=() child_opts=() charon_opts=() cas=()
  while [ $# -gt 0 ]; do
    case $1 in
      --remote) remote=$2; shift ;;
      --local) local_addrs=$2; shift ;;
      --psk) psk=$2; shift ;;
      --local-id) local_id=$2; shift ;;
      --remote-id) remote_id=$2; shift ;;
      --eap) eap=$2; shift ;;
      --cert) cert=$2; shift ;;
      --key) key=$2; shift ;;
      --ca) cas+=("$2"); shift ;;
      --remote-auth) remote_auth=$2; shift ;;
      --vips) vips=$2; shift ;;
      --local-ts) local_ts=$2; shift ;;
      --remote-ts) remote_ts=$2; shift ;;
      --ike-proposals) ike_prop=$2; shift ;;
      --esp-proposals) esp_prop=$2; shift ;;
      --no-fragmentation) frag=no ;;
      --fragment-size) frag_size=$2; shift ;;
      --no-mobike) mobike=no ;;
      --ike-rekey) ike_rekey=$2; shift ;;
      --child-rekey) child_rekey=$2; shift ;;
      --dpd) dpd=$2; shift ;;
      --retransmit) retransmit=$2; shift ;;
      --conn-opt) conn_opts+=("$2"); shift ;;
      --child-opt) child_opts+=("$2"); shift ;;
      --charon-opt) charon_opts+=("$2"); shift ;;
      --log-level) log_level=$2; shift ;;
      --no-initiate) initiate=no ;;
      *) _peer_err "unknown option $1"; return 2 ;;
    esac
    shift
  done
  if [ -z "$remote" ]; then _peer_err "peer_start needs --remote"; return 2; fi
  if [ ! -x "$GW_CHARON" ]; then _peer_err "$GW_CHARON not found (install strongswan-charon)"; return 1; fi
  if ! ip netns list | awk '{print $1}' | grep -qx -- "$ns"; then _peer_err "no namespace $ns"; return 1; fi
  if [ -f "$dir/charon.pid" ] && kill -0 "$(cat "$dir/charon.pid")" 2>/dev/null; then
    _peer_err "an instance already runs in $dir"
    return 1
  fi

  mkdir -p "$dir/swanctl" || return 1
  dir=$(cd "$dir" && pwd)
  : >"$dir/resolv.conf"
  rm -rf "$dir/swanctl/x509" "$dir/swanctl/x509ca" "$dir/swanctl/private"
  mkdir -p "$dir/swanctl/x509" "$dir/swanctl/x509ca" "$dir/swanctl/private" || return 1
  [ -n "$cert" ] && { cp "$cert" "$dir/swanctl/x509/local.pem" || return 1; }
  [ -n "$key" ] && { cp "$key" "$dir/swanctl/private/local.pem" && chmod 600 "$dir/swanctl/private/local.pem" || return 1; }
  local c n=0
  for c in "${cas[@]}"; do
    n=$((n + 1))
    cp "$c" "$dir/swanctl/x509ca/ca$n.pem" || return 1
  done

  {
    echo "# Generated by peer.sh for one test client."
    echo "charon {"
    echo "  load = $(_gw_plugins)"
    echo "  install_virtual_ip = yes"
    [ -n "$frag_size" ] && echo "  fragment_size = $frag_size"
    if [ -n "$retransmit" ]; then
      # shellcheck disable=SC2086  # three words
      set -- $retransmit
      echo "  retransmit_timeout = $1"
      echo "  retransmit_base = $2"
      echo "  retransmit_tries = $3"
    fi
    local o
    for o in "${charon_opts[@]}"; do echo "  $o"; done
    echo "  filelog {"
    echo "    peerlog {"
    echo "      path = $dir/charon.log"
    echo "      time_format = %H:%M:%S"
    echo "      ike_name = yes"
    echo "      append = no"
    echo "      flush_line = yes"
    echo "      default = $log_level"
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
    echo "# Generated by peer.sh."
    echo "connections {"
    echo "  peer {"
    echo "    version = 2"
    echo "    local_addrs = $local_addrs"
    echo "    remote_addrs = $remote"
    echo "    proposals = $ike_prop"
    # libipsec carries ESP in UDP only: charon claims a NAT so the responder agrees to it.
    echo "    encap = yes"
    echo "    mobike = $mobike"
    echo "    fragmentation = $frag"
    [ "$vips" != none ] && echo "    vips = $vips"
    # Short lives rekey rather than expire only when the hard limits and randomization are
    # set too.
    if [ -n "$ike_rekey" ]; then
      echo "    rekey_time = ${ike_rekey}s"
      echo "    over_time = $((ike_rekey * 2))s"
      echo "    rand_time = 0s"
    fi
    [ -n "$dpd" ] && echo "    dpd_delay = ${dpd}s"
    for o in "${conn_opts[@]}"; do echo "    $o"; done
    echo "    local {"
    if [ -n "$eap" ]; then
      echo "      auth = eap-mschapv2"
      echo "      eap_id = ${eap%%:*}"
    elif [ -n "$cert" ]; then
      echo "      auth = pubkey"
      echo "      certs = local.pem"
    else
      echo "      auth = psk"
    fi
    echo "      id = $local_id"
    echo "    }"
    echo "    remote {"
    if [ -z "$remote_auth" ]; then
      if [ -n "$cert" ]; then remote_auth=pubkey; else remote_auth=psk; fi
    fi
    echo "      auth = $remote_auth"
    echo "      id = $remote_id"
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
    echo "secrets {"
    echo "  ike-peer {"
    echo "    secret = \"$psk\""
    echo "  }"
    if [ -n "$eap" ]; then
      echo "  eap-peer {"
      echo "    id = ${eap%%:*}"
      echo "    secret = \"${eap#*:}\""
      echo "  }"
    fi
    echo "}"
  } >"$dir/swanctl/swanctl.conf"
  chmod 600 "$dir/swanctl/swanctl.conf"
  echo "$initiate" >"$dir/initiate"

  gw_launch "$ns" "$dir" || return 1
  if [ "$initiate" = yes ]; then peer_initiate "$dir" || return 1; fi
  return 0
}

peer_restart() {
  local dir=$1
  if [ ! -f "$dir/netns" ] || [ ! -f "$dir/swanctl/swanctl.conf" ]; then
    _peer_err "nothing was started in $dir"
    return 1
  fi
  gw_stop "$dir"
  gw_launch "$(cat "$dir/netns")" "$dir" || return 1
  if [ "$(cat "$dir/initiate" 2>/dev/null)" = yes ]; then peer_initiate "$dir" || return 1; fi
  return 0
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -u
  case ${1:-} in
    start)
      shift
      peer_start "$@" || exit 1
      # The command exits; charon keeps running until `peer.sh stop DIR`.
      disown -a
      echo "peer: charon $(cat "$2/charon.pid") runs in $1; log $2/charon.log" ;;
    initiate) peer_initiate "$2" ;;
    terminate) peer_terminate "$2" ;;
    restart) peer_restart "$2" && disown -a ;;
    stop) peer_stop "$2" ;;
    kill) peer_kill "$2" ;;
    list-sas) peer_list_sas "$2" ;;
    vips) peer_vips "$2" ;;
    *)
      echo "usage: $0 start NS DIR [options] | initiate DIR | terminate DIR | restart DIR | stop DIR |" \
        "kill DIR | list-sas DIR | vips DIR" >&2
      exit 2 ;;
  esac
fi

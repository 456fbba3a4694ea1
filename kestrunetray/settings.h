// The connection settings record.
#pragma once

#include <string>

#include "base/error.h"

namespace kestrune::app {

struct Settings {
  std::string Server;            // host name or address of the VPN gateway
  std::string LocalID;           // the IPsec identifier this PC presents
  bool ConnectOnStart = false;   // the service connects when it starts
  bool StartWithWindows = true;  // the service starts with the system
  // The gateway also takes IKE and ESP over TCP (RFC 8229): when UDP gets no answer, the
  // session tries TCP to port 4500. Only in the settings file ("tcpFallback").
  bool TCPFallback = false;

  // The settings check: a server address and an identifier that are not blank once
  // surrounding white space is ignored. It changes nothing.
  base::Error Validate() const;
  // The record with white space around the server address and the identifier removed:
  // what is stored and what is dialled, so that a value that passed the check is the
  // value used.
  Settings Trimmed() const;

  friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace kestrune::app

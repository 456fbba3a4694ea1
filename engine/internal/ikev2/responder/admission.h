// Counts half-open IKE SAs (IKE_SA_INIT answered, IKE_AUTH not done yet), overall and per
// source address, and says what a new IKE_SA_INIT request gets.
#pragma once

#include <map>
#include <mutex>

#include "base/netip.h"

namespace kestrune::responder {

enum class Verdict {
  Admit,         // go on and make state
  DemandCookie,  // answer with a COOKIE, keep nothing
  Drop,          // ignore the request
};

// Safe for concurrent use.
class admission {
 public:
  // maxHalfOpen: overall cap; maxPerSource: cap per source address; cookieThreshold: from
  // this many half-open SAs on, a request without a valid cookie must bring one.
  admission(int maxHalfOpen, int maxPerSource, int cookieThreshold);

  // What a request from src gets now; cookieOK: it carried a valid cookie.
  Verdict Decide(const base::IPAddr& src, bool cookieOK) const;
  // Counts one half-open SA from src when the caps still allow it (false: drop).
  bool Open(const base::IPAddr& src);
  // The half-open SA from src completed or went away.
  void Close(const base::IPAddr& src);

  int HalfOpen() const;
  int HalfOpenFrom(const base::IPAddr& src) const;
  // Whether new requests must bring a cookie now.
  bool CookiesRequired() const;

 private:
  Verdict decideLocked(const base::IPAddr& src, bool cookieOK) const;  // mu held

  int maxAll, maxPerSource, cookieAt;
  mutable std::mutex mu;
  int total = 0;
  std::map<base::IPAddr, int> bySource;
};

}  // namespace kestrune::responder

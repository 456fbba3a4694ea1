// Control exchanges after the handshake, both ways.
//
// Ours (caller's thread, exchMu held): 1. seal on a snapshot of the IKE SA  2. register the
// waiter  3. send  4. wait; resend the same octets after 0.5, 1, 2, 4 … s until ctx ends
// 5. an authenticated answer uses up the message ID, whatever it says.
//
// The gateway's (dispatcher task): 1. find the IKE SA by SPIs (current or replaced)
// 2. the message ID of the last request again: resend the cached answer; any other but the
// next one: drop  3. open  4. answer  5. cache the answer, count the ID  6. tell the session.
//
// Child SAs: `result` is the one we send on; `others` holds those beside it (replaced and
// not yet deleted, made by the gateway's rekey and not yet in use, or the loser of a
// collision). A Delete of the gateway names its inbound SPI, our outbound one.
#include <algorithm>

#include "base/bytes.h"
#include "base/printf.h"
#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/ikev2/ike/client.h"
#include "engine/internal/ikev2/transform/transform.h"

namespace kestrune::ike {

using payload::ExchangeType;
using payload::NotifyType;
using payload::PayloadType;
using payload::ProtocolID;

const base::Error ErrNotAttached = base::Error::New("ike: client not attached for control exchanges");
const base::Error ErrPeerDeletedIKESA = base::Error::New("ike: gateway deleted the IKE SA");
const base::Error ErrPeerDeletedChildSA = base::Error::New("ike: gateway deleted the Child SA in use");
const base::Error ErrRekeyCollision = base::Error::New("ike: rekey crossed the gateway's; its SA is kept");
const base::Error ErrClientClosing = base::Error::New("ike: client closing");

namespace {

constexpr size_t kInboxSize = 32;

int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now().time_since_epoch()).count();
}

Bytes be32(uint32_t v) {
  Bytes b;
  base::appendBE32(b, v);
  return b;
}
Bytes be64(uint64_t v) {
  Bytes b;
  base::appendBE64(b, v);
  return b;
}
uint32_t getBE32(ByteView b) { return base::getBE32(b.data()); }
uint64_t getBE64(ByteView b) {
  return static_cast<uint64_t>(base::getBE32(b.data())) << 32 | base::getBE32(b.data() + 4);
}

Bytes random32() {
  Bytes n(32);
  cryptoutil::randomBytes(n);
  return n;
}

// The payload types this client understands; an unknown critical one is refused.
bool knownPayload(PayloadType t) {
  auto v = static_cast<uint8_t>(t);
  return (v >= 33 && v <= 48) || v == 53;
}

// RFC 7296 2.8.1: of two crossing rekeys, the one whose exchange holds the lowest nonce is
// redundant. True when that nonce is in ours (nI, nR).
bool oursIsRedundant(ByteView nI, ByteView nR, ByteView peerNi, ByteView peerNr) {
  auto less = [](ByteView a, ByteView b) { return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()); };
  ByteView ours = less(nI, nR) ? nI : nR;
  ByteView theirs = less(peerNi, peerNr) ? peerNi : peerNr;
  return less(ours, theirs);
}

// The one proposal of a suite in use, with this SPI.
payload::Proposal espProposalOf(const ESPSuite& s, uint32_t spi) {
  payload::Proposal p{1, ProtocolID::ESP, be32(spi), {{payload::TransformType::ENCR, s.EncrID, s.EncrKeyLn}}};
  if (s.IntegID) p.Transforms.push_back({payload::TransformType::INTEG, s.IntegID, 0});
  p.Transforms.push_back({payload::TransformType::ESN, 0, 0});
  return p;
}
payload::Proposal ikeProposalOf(const Suite& s) {
  payload::Proposal p{1, ProtocolID::IKE, {}, {{payload::TransformType::ENCR, s.EncrID, s.EncrKeyLn}}};
  p.Transforms.push_back({payload::TransformType::PRF, s.PRFID, 0});
  if (s.IntegID) p.Transforms.push_back({payload::TransformType::INTEG, s.IntegID, 0});
  p.Transforms.push_back({payload::TransformType::DH, s.DHID, 0});
  return p;
}

}  // namespace

// The answer the dispatcher builds under mu, sends after, and what it tells the session.
struct Client::reply {
  payload::Builder b;
  bool drop = false;                      // send nothing (a malformed request)
  std::function<void()> commit;           // state change after the answer is sealed (mu held)
  std::vector<std::function<void()>> before;  // session events before the answer goes out
  std::vector<std::function<void()>> after;   // and after
  void notify(NotifyType t, ByteView data = {}) { b.Add(PayloadType::Notify, false, payload::MarshalNotify(ProtocolID{0}, t, {}, data)); }
};

// ---- Accessors ----

Suite Client::negotiatedSuite() const {
  std::lock_guard lk(mu);
  return attached ? cur.suite : suite;
}
SAKeys Client::saKeys() const {
  std::lock_guard lk(mu);
  return attached ? cur.keys : keys;
}
uint64_t Client::initiatorSPI() const {
  std::lock_guard lk(mu);
  return attached ? cur.spiI : spiI;
}
uint64_t Client::responderSPI() const {
  std::lock_guard lk(mu);
  return attached ? cur.spiR : spiR;
}
bool Client::ikeInitiator() const {
  std::lock_guard lk(mu);
  return attached || transport ? cur.initiator : true;
}
uint32_t Client::nextMessageID() const {
  std::lock_guard lk(mu);
  return attached ? cur.sendMsgID : sendMsgID;
}
uint32_t Client::nextPeerMessageID() const {
  std::lock_guard lk(mu);
  return cur.recvMsgID;
}

base::AddrPort Client::CurrentServerAddr() const {
  std::lock_guard lk(mu);
  if (result.ServerAddr.valid()) return result.ServerAddr;
  if (conn && conn->RemoteAddr()) return *conn->RemoteAddr();
  return {};
}

ClientResult Client::CurrentResult() const {
  std::lock_guard lk(mu);
  return result;
}

std::chrono::nanoseconds Client::IdleFor() const { return std::chrono::nanoseconds(nowNanos() - lastHeard.load()); }

void Client::heard() { lastHeard.store(nowNanos()); }

void Client::announceIKESA(uint64_t i, uint64_t r) {
  ControlEvents ev = [&] { std::lock_guard lk(mu); return events; }();
  if (ev.ikeRekeyed) ev.ikeRekeyed(i, r);
}

// ---- Attach, inbox, dispatcher ----

void Client::SetEvents(ControlEvents ev) {
  std::lock_guard lk(mu);
  events = std::move(ev);
}

void Client::Attach() {
  {
    std::lock_guard lk(mu);
    if (attached) return;
    if (!transport) {  // an adopted client has its IKE SA from Adopt
      cur = ikeSA{};
      cur.spiI = spiI;
      cur.spiR = spiR;
      cur.initiator = true;
      cur.suite = suite;
      cur.keys = keys;
      cur.frag = frag;
      cur.sendMsgID = sendMsgID;
      cur.recvMsgID = 0;
    }
    attached = true;
  }
  heard();
  std::lock_guard jl(joinMu);
  dispatcher = std::thread([this] { dispatchLoop(); });
}

void Client::Deliver(Bytes message, std::optional<base::AddrPort> from) {
  if (!attached.load()) return;
  {
    std::lock_guard lk(inboxMu);
    if (inbox.size() >= kInboxSize) return;
    inbox.emplace_back(std::move(message), from);
  }
  inboxCV.notify_one();
}

size_t Client::inboxLength() {
  std::lock_guard lk(inboxMu);
  return inbox.size();
}

void Client::dispatchLoop() {
  for (;;) {
    std::pair<Bytes, std::optional<base::AddrPort>> m;
    {
      std::unique_lock lk(inboxMu);
      inboxCV.wait(lk, [&] { return stopDispatch || !inbox.empty(); });
      if (stopDispatch) return;
      m = std::move(inbox.front());
      inbox.pop_front();
    }
    dispatch(std::move(m.first), m.second);
  }
}

void Client::dispatch(Bytes raw, std::optional<base::AddrPort> from) {
  auto msg = payload::ParseMessage(raw);
  if (!msg) return;
  if (msg->Header.IsResponse()) {
    {
      std::lock_guard lk(mu);
      if (!waiting || msg->Header.InitiatorSPI != waiting->spiI || msg->Header.ResponderSPI != waiting->spiR ||
          msg->Header.MessageID != waiting->msgID) {
        log.Debugf("ikev2 client: dropping response %d that answers no request of ours", msg->Header.MessageID);
        return;
      }
      waiting->answers.push_back(std::move(raw));
    }
    answerCV.notify_all();
    return;
  }
  handleRequest(raw, *msg, from);
}

Client::ikeSA* Client::saFor(const payload::Header& h) {
  if (cur.matches(h)) return &cur;
  for (auto& r : retired) {
    if (r.matches(h)) return &r;
  }
  return nullptr;
}

ClientResult* Client::childByInbound(uint32_t in) {
  if (result.InboundSPI == in) return &result;
  auto it = others.find(in);
  return it == others.end() ? nullptr : &it->second;
}

ClientResult* Client::childByOutbound(uint32_t out) {
  if (result.OutboundSPI == out) return &result;
  for (auto& [in, r] : others) {
    if (r.OutboundSPI == out) return &r;
  }
  return nullptr;
}

void Client::handleRequest(const Bytes& raw, const payload::Message& msg, const std::optional<base::AddrPort>& from) {
  std::vector<Bytes> out;
  reply rep;
  {
    std::unique_lock lk(mu);
    if (closed) return;
    ikeSA* sa = saFor(msg.Header);
    if (!sa) {
      log.Debugf("ikev2 client: dropping a request of no IKE SA of ours");
      return;
    }
    // The gateway sets the Initiator flag only on an IKE SA it made.
    bool fromInitiator = (msg.Header.Flags & payload::kFlagInitiator) != 0;
    if (fromInitiator == sa->initiator) return;
    uint32_t id = msg.Header.MessageID;
    if (sa->recvMsgID > 0 && id == sa->recvMsgID - 1) {
      // A retransmission: the same answer again, nothing redone. Of a fragmented request
      // only fragment 1 brings it (RFC 7383 2.6.1), or every fragment would resend it all.
      if (auto skf = msg.Find(PayloadType::SKF); skf && (skf->Body.size() < 2 || skf->Body[0] != 0 || skf->Body[1] != 1)) {
        return;
      }
      out = sa->lastResponse;
      lk.unlock();
      if (!out.empty()) {
        log.Debugf("ikev2 client: %s repeated request %d; answering again", peerWord, id);
        (void)writeIKEAll(out);
      }
      return;
    }
    if (id != sa->recvMsgID) {
      log.Debugf("ikev2 client: dropping request %d, expecting %d", id, sa->recvMsgID);
      return;
    }
    PayloadType first{};
    Bytes chain;
    if (auto skf = msg.Find(PayloadType::SKF)) {
      if (!sa->frag) return;
      auto part = decryptSKF(raw, skf->Body, sa->initiator, sa->suite, sa->keys);
      if (!part) return;
      auto done = sa->reqReasm->add(id, part->Number, part->Total, part->NextPayload, part->Share);
      if (!done || !done->Complete) return;
      first = done->First;
      chain = std::move(done->Chain);
    } else if (auto sk = msg.Find(PayloadType::SK)) {
      auto opened = decryptSK(raw, sk->Body, sa->initiator, sa->suite, sa->keys);
      if (!opened) {
        log.Debugf("ikev2 client: dropping a request that does not decrypt: %v", opened.error());
        return;
      }
      first = opened->First;
      chain = std::move(opened->Chain);
    } else {
      return;
    }
    heard();
    auto inner = innerPayloadsOf(first, std::move(chain));
    if (!inner) {
      rep.notify(payload::NotifyType::INVALID_SYNTAX);
    } else {
      auto unknown = std::find_if(inner->Payloads.begin(), inner->Payloads.end(),
                                  [](const payload::RawPayload& p) { return p.Critical && !knownPayload(p.Type); });
      if (unknown != inner->Payloads.end()) {
        uint8_t t = static_cast<uint8_t>(unknown->Type);
        rep.notify(kUnsupportedCriticalPayload, ByteView(&t, 1));
      } else if (msg.Header.ExchangeType == ExchangeType::INFORMATIONAL) {
        answerInformational(*sa, *inner, rep, from);
      } else if (msg.Header.ExchangeType == ExchangeType::CREATE_CHILD_SA) {
        answerCreateChild(*sa, *inner, rep);
      } else {
        log.Debugf("ikev2 client: dropping a request of exchange type %d", static_cast<int>(msg.Header.ExchangeType));
        return;
      }
    }
    if (rep.drop) return;
    uint8_t flags = payload::kFlagResponse | (sa->initiator ? payload::kFlagInitiator : 0);
    auto sealed = sealMaybeFragment(sa->spiI, sa->spiR, msg.Header.ExchangeType, flags, id, !sa->initiator, sa->suite,
                                    sa->keys, rep.b.FirstType(), rep.b.Bytes(), sa->frag);
    if (!sealed) {
      log.Warnf("ikev2 client: cannot seal the answer to request %d: %v", id, sealed.error());
      return;
    }
    sa->lastResponse = *sealed;
    sa->recvMsgID = id + 1;
    out = std::move(*sealed);
    if (rep.commit) rep.commit();  // may replace *sa
  }
  for (auto& f : rep.before) f();
  if (base::Error e = writeIKEAll(out)) log.Warnf("ikev2 client: answer send failed: %v", e);
  for (auto& f : rep.after) f();
}

// ---- The gateway's INFORMATIONAL ----

void Client::answerMobike(const ikeSA& sa, const InnerPayloads& in, reply& out,
                          const std::optional<base::AddrPort>& from) {
  if (payload::FindNotify(in.Payloads, NotifyType::UPDATE_SA_ADDRESSES)) {
    // Authenticated by SK; the answer goes to the new address, so the mover's check of
    // COOKIE2 is the return-routability test.
    if (mobike && from) {
      log.Printf("ikev2 client: %s moved to %s", peerWord, from->String());
      out.before.push_back([this, to = *from] {
        ControlEvents ev = [&] { std::lock_guard lk(mu); return events; }();
        if (ev.peerMoved) ev.peerMoved(to);
      });
    } else {
      log.Debugf("ikev2 client: ignoring an address update of the %s (MOBIKE not negotiated)", peerWord);
    }
  }
  if (from && (payload::FindNotify(in.Payloads, NotifyType::NAT_DETECTION_SOURCE_IP) ||
               payload::FindNotify(in.Payloads, NotifyType::NAT_DETECTION_DESTINATION_IP))) {
    base::AddrPort local = localAddr.addr.valid() || !conn ? localAddr : conn->LocalAddr();
    out.notify(NotifyType::NAT_DETECTION_SOURCE_IP, natDetectionHash(sa.spiI, sa.spiR, local.addr, local.port));
    out.notify(NotifyType::NAT_DETECTION_DESTINATION_IP, natDetectionHash(sa.spiI, sa.spiR, from->addr, from->port));
  }
  // Echoed with or without an address update (RFC 4555 3.7).
  if (auto c2 = payload::FindNotify(in.Payloads, NotifyType::COOKIE2)) out.notify(NotifyType::COOKIE2, c2->Data);
}

void Client::answerInformational(ikeSA& sa, const InnerPayloads& in, reply& out,
                                 const std::optional<base::AddrPort>& from) {
  answerMobike(sa, in, out, from);
  std::vector<Bytes> ours;
  bool ikeDeleted = false;
  for (const auto& p : in.FindAll(PayloadType::Delete)) {
    auto d = payload::ParseDelete(p.Body);
    if (!d) continue;
    if (d->Protocol == ProtocolID::IKE) {
      ikeDeleted = true;
      continue;
    }
    if (d->Protocol != ProtocolID::ESP || d->SPISize != 4) continue;
    for (const Bytes& s : d->SPIs) {
      ClientResult* c = childByOutbound(getBE32(s));
      if (!c) continue;
      uint32_t in4 = c->InboundSPI;
      ours.push_back(be32(in4));
      if (c == &result) {
        if (pendingChild && pendingChild->oldIn == in4 && others.count(pendingChild->newIn)) {
          // The gateway deletes what its rekey replaced: send on the new SA from now on.
          ClientResult next = others[pendingChild->newIn];
          others.erase(pendingChild->newIn);
          result = next;
          pendingChild.reset();
          log.Debugf("ikev2 client: %s rekeyed the Child SA (in=%#x out=%#x)", peerWord, next.InboundSPI, next.OutboundSPI);
          out.before.push_back([this, next] {
            ControlEvents ev = [&] { std::lock_guard lk(mu); return events; }();
            if (ev.childCurrent) ev.childCurrent(next);
          });
          out.after.push_back([this, in4] {
            ControlEvents ev = [&] { std::lock_guard lk(mu); return events; }();
            if (ev.childRemoved) ev.childRemoved(in4);
          });
        } else {
          log.Printf("ikev2 client: %s deleted the Child SA in use (in=%#x)", peerWord, in4);
          out.after.push_back([this] {
            ControlEvents ev = [&] { std::lock_guard lk(mu); return events; }();
            if (ev.ended) ev.ended(ErrPeerDeletedChildSA);
          });
        }
      } else {
        others.erase(in4);
        if (pendingChild && pendingChild->newIn == in4) pendingChild.reset();
        out.after.push_back([this, in4] {
          ControlEvents ev = [&] { std::lock_guard lk(mu); return events; }();
          if (ev.childRemoved) ev.childRemoved(in4);
        });
      }
    }
  }
  if (!ours.empty()) out.b.Add(PayloadType::Delete, false, payload::MarshalDelete(ProtocolID::ESP, 4, ours));
  // Crossing IKE SA rekeys (RFC 7296 2.8.2): the gateway deletes the SA its own rekey made
  // (ours is replacing the same SA and won): the old SA is in use again until ours ends it.
  auto crossedLoser = [&]() -> std::vector<ikeSA>::iterator {
    if (&sa != &cur || !ikeRekeying || !lastPeerIKERekey) return retired.end();
    const peerIKERekey& p = *lastPeerIKERekey;
    if (p.newI != cur.spiI || p.newR != cur.spiR || *ikeRekeying != std::make_pair(p.oldI, p.oldR)) return retired.end();
    return std::find_if(retired.begin(), retired.end(), [&](const ikeSA& x) { return x.spiI == p.oldI && x.spiR == p.oldR; });
  };
  if (auto old = ikeDeleted ? crossedLoser() : retired.end(); old != retired.end()) {
    log.Printf("ikev2 client: %s deleted its IKE SA rekey that crossed ours", peerWord);
    uint64_t i = old->spiI, r = old->spiR;
    out.commit = [this, i, r] {
      auto it = std::find_if(retired.begin(), retired.end(), [&](const ikeSA& x) { return x.spiI == i && x.spiR == r; });
      cur = std::move(*it);
      retired.erase(it);
    };
  } else if (ikeDeleted) {
    if (&sa == &cur) {
      log.Printf("ikev2 client: %s deleted the IKE SA", peerWord);
      ikeGone = true;
      peerDeleted.store(true);
      out.after.push_back([this] {
        {
          std::lock_guard lk(mu);
          aborting = true;
        }
        answerCV.notify_all();
        ControlEvents ev = [&] { std::lock_guard lk(mu); return events; }();
        if (ev.ended) ev.ended(ErrPeerDeletedIKESA);
      });
    } else {
      // An IKE SA that a rekey replaced: nothing of ours lives on it any more.
      uint64_t i = sa.spiI, r = sa.spiR;
      out.commit = [this, i, r] {
        std::erase_if(retired, [&](const ikeSA& x) { return x.spiI == i && x.spiR == r; });
      };
    }
  }
}

// ---- The gateway's CREATE_CHILD_SA ----

void Client::answerCreateChild(ikeSA& sa, const InnerPayloads& in, reply& out) {
  std::vector<payload::Proposal> props;
  if (auto p = in.Find(PayloadType::SA)) {
    if (auto parsed = payload::ParseSA(p->Body)) props = std::move(*parsed);
  }
  auto rekey = payload::FindNotify(in.Payloads, NotifyType::REKEY_SA);
  if (rekey && rekey->Protocol == ProtocolID::ESP && rekey->SPI.size() == 4) {
    uint32_t spi = getBE32(rekey->SPI);
    ClientResult* c = childByOutbound(spi);
    if (!c) {
      out.b.Add(PayloadType::Notify, false, payload::MarshalNotify(ProtocolID::ESP, kChildSANotFound, rekey->SPI, {}));
      return;
    }
    // RFC 7296 2.25: a Child SA that is on its way out, or already being replaced by the
    // gateway, is not rekeyed again.
    if (&sa != &cur || c != &result || pendingChild) {
      out.notify(kTemporaryFailure);
      return;
    }
    answerChildRekey(sa, in, std::move(props), out);
    return;
  }
  if (!rekey && !props.empty() && props.front().Protocol == ProtocolID::IKE && in.Find(PayloadType::KE)) {
    if (&sa != &cur) {
      out.notify(kTemporaryFailure);
      return;
    }
    answerIKERekey(sa, in, std::move(props), out);
    return;
  }
  // One Child SA is all this client keeps.
  out.notify(kNoAdditionalSAs);
}

void Client::answerChildRekey(ikeSA& sa, const InnerPayloads& in, std::vector<payload::Proposal> props, reply& out) {
  auto nonceP = in.Find(PayloadType::Nonce);
  if (!nonceP) {
    out.notify(NotifyType::INVALID_SYNTAX);
    return;
  }
  auto sel = SelectESPSuite(props);
  if (!sel || sel->chosen.SPI.size() != 4 || getBE32(sel->chosen.SPI) == 0) {
    out.notify(NotifyType::NO_PROPOSAL_CHOSEN);
    return;
  }
  payload::Proposal chosen = sel->chosen;
  // Perfect forward secrecy when the gateway asks for it with a group it offered.
  Bytes shared, ourKE;
  uint16_t group = 0;
  if (auto keP = in.Find(PayloadType::KE)) {
    auto ke = payload::ParseKE(keP->Body);
    const payload::Proposal* offered = nullptr;
    for (const auto& p : props) {
      if (p.Num == chosen.Num && p.Protocol == ProtocolID::ESP) offered = &p;
    }
    bool listed = ke && offered && std::any_of(offered->Transforms.begin(), offered->Transforms.end(), [&](const payload::Transform& t) {
                    return t.Type == payload::TransformType::DH && t.ID == ke->Group;
                  });
    auto g = listed ? transform::DH(ke->Group) : base::Result<std::unique_ptr<cryptoutil::DHGroup>>(base::Fail(base::Error()));
    if (!g) {
      out.notify(NotifyType::NO_PROPOSAL_CHOSEN);
      return;
    }
    auto pub = (*g)->Generate();
    auto sec = pub ? (*g)->ComputeSecret(ke->Data) : base::Result<Bytes>(base::Fail(pub.error()));
    if (!sec) {
      out.notify(NotifyType::INVALID_SYNTAX);
      return;
    }
    group = ke->Group;
    ourKE = std::move(*pub);
    shared = std::move(*sec);
    chosen.Transforms.insert(chosen.Transforms.end() - 1, payload::Transform{payload::TransformType::DH, group, 0});
  }
  Bytes nI = payload::ParseNonce(nonceP->Body);
  Bytes nR = random32();
  uint32_t newIn = newChildSPI();
  size_t enc = sel->suite.encKeyLen(), integ = sel->suite.integKeyLen();
  auto km = DeriveChildKeys(*sa.suite.PRF, sa.keys.SKd, shared, 2 * (enc + integ), nI, nR);
  if (!km) {
    out.notify(NotifyType::NO_PROPOSAL_CHOSEN);
    return;
  }
  // The gateway initiated this exchange: the first keys are its direction, our inbound.
  ChildKeys ck = splitChildKeys(*km, enc, integ);
  ClientResult next = result;
  next.InboundSPI = newIn;
  next.OutboundSPI = getBE32(chosen.SPI);
  next.Suite = sel->suite;
  next.EncKeyIn = std::move(ck.outEnc);
  next.IntegKeyIn = std::move(ck.outInteg);
  next.EncKeyOut = std::move(ck.inEnc);
  next.IntegKeyOut = std::move(ck.inInteg);

  chosen.SPI = be32(newIn);
  out.b.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{chosen}));
  out.b.Add(PayloadType::Nonce, false, payload::MarshalNonce(nR));
  if (group) out.b.Add(PayloadType::KE, false, payload::MarshalKE(group, ourKE));
  auto ts = payload::MarshalTS(dualStackTS());
  auto tsi = in.Find(PayloadType::TSi);
  auto tsr = in.Find(PayloadType::TSr);
  out.b.Add(PayloadType::TSi, false, tsi ? Bytes(tsi->Body.begin(), tsi->Body.end()) : ts);
  out.b.Add(PayloadType::TSr, false, tsr ? Bytes(tsr->Body.begin(), tsr->Body.end()) : ts);

  others[newIn] = next;
  pendingChild = responderRekey{newIn, result.InboundSPI, nI, nR};
  lastPeerChildRekey = pendingChild;
  log.Debugf("ikev2 client: %s rekeys the Child SA (new in=%#x out=%#x)", peerWord, next.InboundSPI, next.OutboundSPI);
  out.before.push_back([this, next] {
    ControlEvents ev = [&] { std::lock_guard lk(mu); return events; }();
    if (ev.childInbound) ev.childInbound(next);
  });
}

void Client::answerIKERekey(ikeSA& sa, const InnerPayloads& in, std::vector<payload::Proposal> props, reply& out) {
  auto nonceP = in.Find(PayloadType::Nonce);
  auto keP = in.Find(PayloadType::KE);
  auto ke = keP ? payload::ParseKE(keP->Body) : base::Result<payload::KEPayload>(base::Fail(base::Error()));
  if (!nonceP || !ke) {
    out.notify(NotifyType::INVALID_SYNTAX);
    return;
  }
  auto sel = SelectIKESuite(props);
  if (!sel) {
    out.notify(NotifyType::NO_PROPOSAL_CHOSEN);
    return;
  }
  const payload::Proposal* offered = nullptr;
  for (const auto& p : props) {
    if (p.Num == sel->chosen.Num && p.Protocol == ProtocolID::IKE) offered = &p;
  }
  if (!offered || offered->SPI.size() != 8 || getBE64(offered->SPI) == 0) {
    out.notify(NotifyType::INVALID_SYNTAX);
    return;
  }
  Suite s = sel->suite;
  if (ke->Group != s.DHID) {
    // The KE may be for a later group of the same proposal.
    bool listed = std::any_of(offered->Transforms.begin(), offered->Transforms.end(), [&](const payload::Transform& t) {
      return t.Type == payload::TransformType::DH && t.ID == ke->Group;
    });
    auto other = listed ? buildSuite(s.EncrID, s.EncrKeyLn, s.PRFID, s.IntegID, ke->Group)
                        : base::Result<Suite>(base::Fail(base::Error()));
    if (!other || !transform::DH(ke->Group)) {
      Bytes want = {static_cast<uint8_t>(s.DHID >> 8), static_cast<uint8_t>(s.DHID)};
      out.notify(NotifyType::INVALID_KE_PAYLOAD, want);
      return;
    }
    s = std::move(*other);
  }
  auto g = transform::DH(s.DHID);
  if (!g) {
    out.notify(NotifyType::NO_PROPOSAL_CHOSEN);
    return;
  }
  auto pub = (*g)->Generate();
  auto shared = pub ? (*g)->ComputeSecret(ke->Data) : base::Result<Bytes>(base::Fail(pub.error()));
  if (!shared) {
    out.notify(NotifyType::INVALID_SYNTAX);
    return;
  }
  Bytes nI = payload::ParseNonce(nonceP->Body);
  Bytes nR = random32();
  uint64_t theirs = getBE64(offered->SPI);
  uint64_t ours = newIKESPI();
  auto k = DeriveRekeyedIKEKeys(*s.PRF, sa.keys.SKd, *shared, theirs, ours, nI, nR, s.encKeyLen(), s.integKeyLen());
  if (!k) {
    out.notify(NotifyType::NO_PROPOSAL_CHOSEN);
    return;
  }
  payload::Proposal chosen = sel->chosen;
  chosen.SPI = be64(ours);
  for (auto& t : chosen.Transforms) {
    if (t.Type == payload::TransformType::DH) t.ID = s.DHID;
  }
  out.b.Add(PayloadType::SA, false, payload::MarshalSA(std::vector<payload::Proposal>{chosen}));
  out.b.Add(PayloadType::Nonce, false, payload::MarshalNonce(nR));
  out.b.Add(PayloadType::KE, false, payload::MarshalKE(s.DHID, *pub));

  ikeSA next;
  next.spiI = theirs;
  next.spiR = ours;
  next.initiator = false;
  next.suite = std::move(s);
  next.keys = std::move(*k);
  next.frag = sa.frag;
  // The answer still goes out under the old SA; then the new one is the SA in use and the
  // old one waits for the gateway's Delete.
  out.commit = [this, next = std::move(next), nI, nR]() mutable {
    lastPeerIKERekey = peerIKERekey{cur.spiI, cur.spiR, next.spiI, next.spiR, nI, nR};
    retired.push_back(std::move(cur));
    cur = std::move(next);
    log.Printf("ikev2 client: %s rekeyed the IKE SA", peerWord);
  };
  // Before the answer goes out: the gateway may use the new SA as soon as it has it.
  out.before.push_back([this, theirs, ours] { announceIKESA(theirs, ours); });
}

// ---- Our exchanges ----

base::Error Client::checkAttached() const { return attached.load() ? base::Error() : ErrNotAttached; }

base::Result<Client::sentRequest> Client::sealRequest(const ikeSA& sa, ExchangeType exch, PayloadType first,
                                                      ByteView inner) {
  sentRequest req;
  req.sa = sa;
  req.msgID = sa.sendMsgID;
  uint8_t flags = sa.initiator ? payload::kFlagInitiator : 0;
  auto msgs = sealMaybeFragment(sa.spiI, sa.spiR, exch, flags, req.msgID, !sa.initiator, sa.suite, sa.keys, first,
                                inner, sa.frag);
  if (!msgs) return base::Fail(msgs.error());
  req.msgs = std::move(*msgs);
  return req;
}

base::Error Client::postRequest(sentRequest& req) {
  {
    std::lock_guard lk(mu);
    if (closed) return base::ErrNetClosed;
    if (aborting && !req.goodbye) return ErrClientClosing;
    req.w = waiter{req.sa.spiI, req.sa.spiR, req.msgID, {}};
    waiting = &req.w;
  }
  base::Error e = writeIKEAll(req.msgs);
  if (e) {
    std::lock_guard lk(mu);
    if (waiting == &req.w) waiting = nullptr;
  }
  return e;
}

base::Result<InnerPayloads> Client::awaitAnswer(const base::Context& ctx, sentRequest& req, bool& answered) {
  answered = false;
  waiter& w = req.w;
  base::Registration wake = ctx.OnDone([this] {
    { std::lock_guard lk(mu); }
    answerCV.notify_all();
  });
  fragReassembler reasm;
  int sends = 0;
  auto nextSend = base::Clock::now() + retransmitWait(cfg.RetransmitBase, 0);
  std::unique_lock lk(mu);
  struct unregister {
    Client* c;
    waiter* w;
    ~unregister() {
      if (c->waiting == w) c->waiting = nullptr;
    }
  } un{this, &w};  // runs with lk still held (declared after it)
  for (;;) {
    if (closed) return base::Fail(base::ErrNetClosed);
    if (aborting && !req.goodbye) return base::Fail(ErrClientClosing);
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (!w.answers.empty()) {
      Bytes raw = std::move(w.answers.front());
      w.answers.pop_front();
      lk.unlock();
      auto msg = payload::ParseMessage(raw);
      PayloadType first{};
      Bytes chain;
      bool whole = false;
      if (!msg) {
      } else if (auto skf = msg->Find(PayloadType::SKF)) {
        if (req.sa.frag) {
          auto part = decryptSKF(raw, skf->Body, req.sa.initiator, req.sa.suite, req.sa.keys);
          auto done = part ? reasm.add(req.msgID, part->Number, part->Total, part->NextPayload, part->Share)
                           : base::Result<fragReassembler::Added>(base::Fail(part.error()));
          if (done && done->Complete) {
            first = done->First;
            chain = std::move(done->Chain);
            whole = true;
          }
        }
      } else if (auto sk = msg->Find(PayloadType::SK)) {
        if (auto opened = decryptSK(raw, sk->Body, req.sa.initiator, req.sa.suite, req.sa.keys)) {
          first = opened->First;
          chain = std::move(opened->Chain);
          whole = true;
        }
      }
      if (whole) {
        heard();
        answered = true;
        auto inner = innerPayloadsOf(first, std::move(chain));
        lk.lock();
        if (!inner) return base::Fail(inner.error());
        if (auto n = payload::FindErrorNotify(inner->Payloads); n != NotifyType{0}) {
          return base::Fail(base::Error::New(base::Sprintf("server reported %s", payload::String(n))));
        }
        return std::move(*inner);
      }
      lk.lock();
      continue;
    }
    auto until = nextSend;
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    answerCV.wait_until(lk, until);
    if (base::Clock::now() >= nextSend && !ctx.Done() && w.answers.empty() && !closed) {
      lk.unlock();
      log.Debugf("ikev2 client: no answer to request %d yet; resending", req.msgID);
      (void)writeIKEAll(req.msgs);
      nextSend = base::Clock::now() + retransmitWait(cfg.RetransmitBase, ++sends);
      lk.lock();
    }
  }
}

void Client::advance(const sentRequest& req) {
  std::lock_guard lk(mu);
  payload::Header h;
  h.InitiatorSPI = req.sa.spiI;
  h.ResponderSPI = req.sa.spiR;
  if (ikeSA* sa = saFor(h); sa && sa->sendMsgID == req.msgID) sa->sendMsgID = req.msgID + 1;
}

base::Error Client::informational(const base::Context& ctx, const ikeSA& sa, std::optional<ByteView> deleteBody,
                                  const char* sendWhat, const char* answerWhat, bool goodbye) {
  payload::Builder b;
  if (deleteBody) b.Add(PayloadType::Delete, false, *deleteBody);
  auto req = sealRequest(sa, ExchangeType::INFORMATIONAL, b.FirstType(), b.Bytes());
  if (!req) return req.error();
  req->goodbye = goodbye;
  if (base::Error e = postRequest(*req)) {
    return sendWhat ? base::Errorf("{}: {}", sendWhat, base::wrap(e)) : e;
  }
  bool answered = false;
  auto ans = awaitAnswer(ctx, *req, answered);
  if (answered) advance(*req);
  if (!ans) return answerWhat ? base::Errorf("{}: {}", answerWhat, base::wrap(ans.error())) : ans.error();
  return {};
}

base::Error Client::SendDPD(const base::Context& ctx) {
  if (base::Error e = checkAttached()) return e;
  std::lock_guard ex(exchMu);
  ikeSA sa = [&] { std::lock_guard lk(mu); return cur; }();
  return informational(ctx, sa, std::nullopt, nullptr, nullptr);
}

base::Error Client::deleteChildLocked(const base::Context& ctx, uint32_t spi) {
  ikeSA sa = [&] { std::lock_guard lk(mu); return cur; }();
  Bytes s = be32(spi);
  Bytes body = payload::MarshalDelete(ProtocolID::ESP, 4, std::span<const Bytes>(&s, 1));
  if (base::Error e = informational(ctx, sa, ByteView(body), "ike: delete send", "ike: delete response")) {
    return e;
  }
  std::lock_guard lk(mu);
  others.erase(spi);
  return {};
}

base::Error Client::DeleteChildSA(const base::Context& ctx, uint32_t spi) {
  if (base::Error e = checkAttached()) return e;
  std::lock_guard ex(exchMu);
  return deleteChildLocked(ctx, spi);
}

base::Error Client::DeleteIKESA(const base::Context& ctx) {
  if (base::Error e = checkAttached()) return e;
  {
    std::lock_guard lk(mu);
    aborting = true;
    if (ikeGone || closed) return {};
  }
  answerCV.notify_all();
  std::lock_guard ex(exchMu);
  ikeSA sa = [&] { std::lock_guard lk(mu); return cur; }();
  Bytes body = payload::MarshalDelete(ProtocolID::IKE, 0, {});
  return informational(ctx, sa, ByteView(body), "ike: delete-IKE send", "ike: delete-IKE response", true);
}

base::Result<RekeyedChild> Client::RekeyChild(const base::Context& ctx) {
  if (base::Error e = checkAttached()) return base::Fail(e);
  std::lock_guard ex(exchMu);
  ClientResult old;
  ikeSA sa;
  {
    std::lock_guard lk(mu);
    if (result.InboundSPI == 0) return base::Fail(base::Error::New("ike: no Child SA to rekey"));
    // The gateway is replacing it already; its Delete of the old SA completes that.
    if (pendingChild) return base::Fail(ErrRekeyCollision);
    old = result;
    sa = cur;
  }
  uint32_t newIn = newChildSPI();
  Bytes nI = random32();
  payload::Builder b;
  b.Add(PayloadType::Notify, false, payload::MarshalNotify(ProtocolID::ESP, NotifyType::REKEY_SA, be32(old.InboundSPI), {}));
  // An adopted IKE SA keeps the suite both sides agreed on in its handshake.
  auto offer = transport ? std::vector<payload::Proposal>{espProposalOf(old.Suite, newIn)} : rekeyESPProposals(be32(newIn));
  b.Add(PayloadType::SA, false, payload::MarshalSA(offer));
  b.Add(PayloadType::Nonce, false, payload::MarshalNonce(nI));
  // The selectors of the first Child SA (all addresses unless adopted with others), so
  // IPv6 keeps flowing after the rekey.
  b.Add(PayloadType::TSi, false, payload::MarshalTS(localTS.empty() ? dualStackTS() : localTS));
  b.Add(PayloadType::TSr, false, payload::MarshalTS(remoteTS.empty() ? dualStackTS() : remoteTS));

  auto req = sealRequest(sa, ExchangeType::CREATE_CHILD_SA, b.FirstType(), b.Bytes());
  if (!req) return base::Fail(req.error());
  if (base::Error e = postRequest(*req)) return base::Fail(base::Errorf("ike: rekey send: {}", base::wrap(e)));
  bool answered = false;
  auto ans = awaitAnswer(ctx, *req, answered);
  if (answered) advance(*req);
  if (!ans) return base::Fail(base::Errorf("ike: rekey response: {}", base::wrap(ans.error())));

  // The gateway may hold a new SA that we refuse below: ask it to drop that one.
  auto refuse = [&](base::Error e) -> base::Result<RekeyedChild> {
    (void)deleteChildLocked(ctx, newIn);
    return base::Fail(e);
  };
  auto saP = ans->Find(PayloadType::SA);
  auto nonceP = ans->Find(PayloadType::Nonce);
  if (!saP || !nonceP) return base::Fail(base::Error::New("ike: rekey response missing SA/Nonce"));
  auto props = payload::ParseSA(saP->Body);
  if (!props) return refuse(base::Errorf("ike: rekey response SA: {}", base::wrap(props.error())));
  auto sel = SelectESPSuite(*props);
  if (!sel) return refuse(base::Errorf("ike: rekey response suite: {}", base::wrap(sel.error())));
  if (props->front().SPI.size() != 4 || getBE32(props->front().SPI) == 0) {
    return refuse(base::Error::New("ike: rekey response carried no SPI"));
  }
  Bytes nR = payload::ParseNonce(nonceP->Body);
  size_t enc = sel->suite.encKeyLen(), integ = sel->suite.integKeyLen();
  auto km = DeriveChildKeys(*sa.suite.PRF, sa.keys.SKd, {}, 2 * (enc + integ), nI, nR);
  if (!km) return refuse(km.error());
  ChildKeys ck = splitChildKeys(*km, enc, integ);
  ClientResult next = old;
  next.InboundSPI = newIn;
  next.OutboundSPI = getBE32(props->front().SPI);
  next.Suite = sel->suite;
  next.EncKeyOut = std::move(ck.outEnc);
  next.IntegKeyOut = std::move(ck.outInteg);
  next.EncKeyIn = std::move(ck.inEnc);
  next.IntegKeyIn = std::move(ck.inInteg);

  bool redundant = false;
  {
    std::lock_guard lk(mu);
    // The gateway may have finished its crossing rekey already (deleted the old SA), so
    // its record outlives pendingChild.
    if (lastPeerChildRekey && lastPeerChildRekey->oldIn == old.InboundSPI) {
      redundant = oursIsRedundant(nI, nR, lastPeerChildRekey->ni, lastPeerChildRekey->nr);
      // Either way the gateway's rekey is settled: if ours wins, the gateway deletes its
      // new SA (still in `others`) and we delete the old one.
      if (!redundant && pendingChild && pendingChild->oldIn == old.InboundSPI) pendingChild.reset();
    }
    if (!redundant) {
      others[old.InboundSPI] = old;
      result = next;
    }
  }
  if (redundant) {
    log.Printf("ikev2 client: Child SA rekey crossed the %s's; deleting ours (in=%#x)", peerWord, newIn);
    (void)deleteChildLocked(ctx, newIn);
    return base::Fail(ErrRekeyCollision);
  }
  return RekeyedChild{std::move(next), old.InboundSPI};
}

base::Error Client::RekeyIKE(const base::Context& ctx) {
  if (base::Error e = checkAttached()) return e;
  std::lock_guard ex(exchMu);
  ikeSA sa = [&] {
    std::lock_guard lk(mu);
    ikeRekeying = std::make_pair(cur.spiI, cur.spiR);
    return cur;
  }();
  struct done {
    Client* c;
    ~done() {
      std::lock_guard lk(c->mu);
      c->ikeRekeying.reset();
    }
  } clear{this};
  uint16_t group = sa.suite.DHID;
  auto g = transform::DH(group);
  if (!g) return base::Errorf("ike: rekey-IKE DH: {}", base::wrap(g.error()));
  auto pub = (*g)->Generate();
  if (!pub) return base::Errorf("ike: rekey-IKE DH generate: {}", base::wrap(pub.error()));
  Bytes nI = random32();
  uint64_t newSPI = newIKESPI();
  // An adopted IKE SA keeps the suite both sides agreed on in its handshake.
  auto props = transport ? std::vector<payload::Proposal>{ikeProposalOf(sa.suite)} : DefaultIKEProposals();
  for (auto& p : props) p.SPI = be64(newSPI);
  payload::Builder b;
  b.Add(PayloadType::SA, false, payload::MarshalSA(props));
  b.Add(PayloadType::Nonce, false, payload::MarshalNonce(nI));
  b.Add(PayloadType::KE, false, payload::MarshalKE(group, *pub));

  auto req = sealRequest(sa, ExchangeType::CREATE_CHILD_SA, b.FirstType(), b.Bytes());
  if (!req) return req.error();
  if (base::Error e = postRequest(*req)) return base::Errorf("ike: rekey-IKE send: {}", base::wrap(e));
  bool answered = false;
  auto ans = awaitAnswer(ctx, *req, answered);
  if (answered) {
    advance(*req);
    sa.sendMsgID = req->msgID + 1;
  }
  if (!ans) return base::Errorf("ike: rekey-IKE response: {}", base::wrap(ans.error()));

  auto saP = ans->Find(PayloadType::SA);
  auto nonceP = ans->Find(PayloadType::Nonce);
  auto keP = ans->Find(PayloadType::KE);
  if (!saP || !nonceP || !keP) return base::Error::New("ike: rekey-IKE response missing SA/Nonce/KE");
  auto rprops = payload::ParseSA(saP->Body);
  if (!rprops) return base::Errorf("ike: rekey-IKE response SA: {}", base::wrap(rprops.error()));
  auto sel = SelectIKESuite(*rprops);
  if (!sel) return base::Errorf("ike: rekey-IKE response suite: {}", base::wrap(sel.error()));
  if (rprops->front().SPI.size() != 8 || getBE64(rprops->front().SPI) == 0) {
    return base::Error::New("ike: rekey-IKE response carried no responder SPI");
  }
  uint64_t respSPI = getBE64(rprops->front().SPI);
  auto ke = payload::ParseKE(keP->Body);
  if (!ke) return base::Errorf("ike: rekey-IKE response KE: {}", base::wrap(ke.error()));
  if (ke->Group != sel->suite.DHID) {
    return base::Error::New(
        base::Sprintf("ike: rekey-IKE response KE group %d != negotiated %d", ke->Group, sel->suite.DHID));
  }
  if (ke->Group != group) {
    return base::Error::New(base::Sprintf("ike: rekey-IKE response KE group %d != negotiated %d", ke->Group, group));
  }
  auto shared = (*g)->ComputeSecret(ke->Data);
  if (!shared) return base::Errorf("ike: rekey-IKE shared secret: {}", base::wrap(shared.error()));
  Bytes nR = payload::ParseNonce(nonceP->Body);
  Suite ns = sel->suite;
  auto k = DeriveRekeyedIKEKeys(*ns.PRF, sa.keys.SKd, *shared, newSPI, respSPI, nI, nR, ns.encKeyLen(),
                                ns.integKeyLen());
  if (!k) return k.error();
  ikeSA next;
  next.spiI = newSPI;
  next.spiR = respSPI;
  next.initiator = true;
  next.suite = std::move(ns);
  next.keys = std::move(*k);
  next.frag = sa.frag;

  // Did the gateway rekey the same IKE SA meanwhile (RFC 7296 2.8.2)? Its record outlives
  // the old SA, which the gateway may have deleted already.
  bool crossed = false, redundant = false;
  uint64_t theirI = 0, theirR = 0;
  {
    std::lock_guard lk(mu);
    if (lastPeerIKERekey && lastPeerIKERekey->oldI == sa.spiI && lastPeerIKERekey->oldR == sa.spiR) {
      crossed = true;
      redundant = oursIsRedundant(nI, nR, lastPeerIKERekey->ni, lastPeerIKERekey->nr);
      theirI = lastPeerIKERekey->newI;
      theirR = lastPeerIKERekey->newR;
    }
  }
  if (redundant) {
    // Ours goes; the gateway keeps its new SA and deletes the old one. Its answer to our
    // Delete comes on ours.
    log.Printf("ikev2 client: IKE SA rekey crossed the %s's; deleting ours", peerWord);
    Bytes body = payload::MarshalDelete(ProtocolID::IKE, 0, {});
    {
      std::lock_guard lk(mu);
      retired.push_back(next);
    }
    announceIKESA(next.spiI, next.spiR);
    (void)informational(ctx, next, ByteView(body), nullptr, nullptr);
    uint64_t i, r;
    {
      std::lock_guard lk(mu);
      std::erase_if(retired, [&](const ikeSA& x) { return x.spiI == next.spiI && x.spiR == next.spiR; });
      i = cur.spiI;
      r = cur.spiR;
    }
    announceIKESA(i, r);
    return ErrRekeyCollision;
  }

  // Delete the old IKE SA; only then is the new one ours.
  Bytes body = payload::MarshalDelete(ProtocolID::IKE, 0, {});
  if (base::Error e = informational(ctx, sa, ByteView(body), "ike: delete-IKE send", "ike: delete-IKE response")) {
    return base::Errorf("ike: rekey-IKE delete old SA: {}", base::wrap(e));
  }
  {
    std::lock_guard lk(mu);
    if (crossed) {
      // The gateway's new SA is the loser: it stays until the gateway deletes it (unless
      // that Delete came first and put the old SA back in use).
      if (cur.spiI == theirI && cur.spiR == theirR) retired.push_back(std::move(cur));
      std::erase_if(retired, [&](const ikeSA& x) { return x.spiI == sa.spiI && x.spiR == sa.spiR; });
    }
    cur = std::move(next);
  }
  announceIKESA(newSPI, respSPI);
  return {};
}

}  // namespace kestrune::ike

/*
 * Runs the responder's side of one IKE handshake, from the first IKE_SA_INIT request to an IKE SA
 * with its first Child SA. OnSAInit takes a fresh object to initAnswered, OnIntermediate mixes in
 * a further key exchange when one was negotiated, and OnAuth authenticates the peer, leases
 * addresses and fills Established. These steps share st, which says what may come next, authID,
 * the message awaited, and keys, which seals the answers. Success and refusal both give the
 * admission slot back, and the last IKE_AUTH answer is kept for resent requests.
 */
#include "engine/internal/ikev2/responder/handshake.h"

#include <gcrypt.h>

#include <algorithm>

#include "base/bytes.h"
#include "base/printf.h"
#include "engine/internal/cryptoutil/cryptoutil.h"
#include "engine/internal/ikev2/aggfrag/aggfrag.h"
#include "engine/internal/ikev2/ike/intermediate.h"
#include "engine/internal/ikev2/responder/proposal.h"
#include "engine/internal/ikev2/responder/ts.h"
#include "engine/internal/ikev2/transform/transform.h"

namespace kestrune::responder {

using payload::CFGAttrType;
using payload::ExchangeType;
using payload::NotifyType;
using payload::PayloadType;

namespace {

constexpr size_t kNonceLen = 32;

Bytes notifyBody(NotifyType t, ByteView data = {}) { return payload::MarshalNotify(payload::ProtocolID{0}, t, {}, data); }

Bytes addrBytes(const base::IPAddr& a) { return Bytes(a.data(), a.data() + a.size()); }

bool sameBytes(ByteView a, ByteView b) { return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin()); }

Bytes sha256(ByteView b) {
  Bytes out(32);
  gcry_md_hash_buffer(GCRY_MD_SHA256, out.data(), b.data(), b.size());
  return out;
}

// The type of the first payload marked critical that the codec does not know, as the
// data of UNSUPPORTED_CRITICAL_PAYLOAD.
std::optional<Bytes> unsupportedCritical(std::span<const payload::RawPayload> payloads) {
  for (const payload::RawPayload& p : payloads) {
    if (p.Critical && !payload::Known(p.Type)) return Bytes{static_cast<uint8_t>(p.Type)};
  }
  return std::nullopt;
}

// Text for logs and errors. Data with an octet outside 0x20 to 0x7e is not shown as text, so a
// name holding a newline comes out as its type and length instead of breaking a log line.
std::string identityText(const ike::Identity& id) {
  bool printable = std::all_of(id.Data.begin(), id.Data.end(), [](uint8_t c) { return c >= 0x20 && c < 0x7f; });
  if (printable && (id.Type == 2 || id.Type == 3)) return std::string(id.Data.begin(), id.Data.end());
  if (printable && id.Type == kEAPUserIDType) return "EAP user " + base::Quote(std::string_view(reinterpret_cast<const char*>(id.Data.data()), id.Data.size()));
  if (id.Type == 1 && id.Data.size() == 4) return base::IPAddr::V4(id.Data[0], id.Data[1], id.Data[2], id.Data[3]).String();
  return base::Sprintf("type %d (%d octets)", id.Type, id.Data.size());
}

}  // namespace

base::Result<handshakeDeps> handshakeDeps::New(Config cfg) {
  handshakeDeps d;
  auto pool = leasePool::New(cfg.Pool4, cfg.Pool6);
  if (!pool) return base::Fail(pool.error());
  d.Pool = std::move(*pool);
  d.Cookies = std::make_shared<cookieJar>(cfg.CookieSecretLifetime);
  d.Admission = std::make_shared<admission>(cfg.MaxHalfOpen, cfg.MaxHalfOpenPerSource, cfg.CookieThreshold);
  if (cfg.Logger) d.Log = *cfg.Logger;
  // The moves come last because the pool, cookie jar, admission and logger above still read cfg.
  // All but the logger are held by pointer, so handshakes built from copies of these deps count
  // against the same caps.
  d.Cfg = std::make_shared<const Config>(std::move(cfg));
  return d;
}

handshake::handshake(handshakeDeps deps) : d(std::move(deps)) {
  // Later steps call d.Random without testing it, so it has to be set here.
  if (!d.Random) d.Random = [](std::span<uint8_t> b) { cryptoutil::randomBytes(b); };
}

// A handshake abandoned halfway still gives its half-open slot back.
handshake::~handshake() { closeAdmission(); }

void handshake::closeAdmission() {
  // The flag lets every ending call this without freeing a slot twice. peer must still hold the
  // address that Open counted, or the wrong source would be credited.
  if (!counted) return;
  counted = false;
  if (d.Admission) d.Admission->Close(peer.addr);
}

bool handshake::Expired(base::Clock::time_point now) const {
  // Applies just while IKE_SA_INIT is answered and nothing has concluded; a finished or fresh
  // handshake does not expire here. Exactly HalfOpenTimeout is not yet too long.
  return st == state::initAnswered && now - startedAt > d.Cfg->HalfOpenTimeout;
}

// Builds an unprotected one-notify response without touching any member, so the object stays fresh
// and the peer may start over. The responder SPI is 0 because no IKE SA exists. With two octets of
// data the notify body is 4 + 2 = 6 octets and the length 28 + 4 + 6 = 38.
Bytes handshake::statelessAnswer(uint64_t spi, NotifyType t, ByteView data) const {
  Bytes body = notifyBody(t, data);
  payload::Header h;
  h.InitiatorSPI = spi;
  h.ResponderSPI = 0;
  h.NextPayload = PayloadType::Notify;
  h.ExchangeType = ExchangeType::IKE_SA_INIT;
  h.Flags = payload::kFlagResponse;
  h.MessageID = 0;
  h.Length = static_cast<uint32_t>(payload::kHeaderLen + payload::kGenericHeaderLen + body.size());
  payload::Builder b;
  b.Add(PayloadType::Notify, false, body);
  Bytes out = h.Marshal();
  out.insert(out.end(), b.Bytes().begin(), b.Bytes().end());
  return out;
}

InitAnswer handshake::OnSAInit(ByteView msg, base::AddrPort local, base::AddrPort remote) {
  auto m = payload::ParseMessage(msg);
  if (!m) return {{}, false, base::Errorf("responder: IKE_SA_INIT: {}", base::wrap(m.error()))};
  const payload::Header& h = m->Header;
  // A first request has message ID 0, the initiator flag, its own SPI and no responder SPI yet.
  // Anything else is refused without an answer.
  if (h.IsResponse() || h.ExchangeType != ExchangeType::IKE_SA_INIT || h.MessageID != 0 || h.ResponderSPI != 0 ||
      h.InitiatorSPI == 0 || !(h.Flags & payload::kFlagInitiator)) {
    return {{}, false, base::Error::New("responder: not a first IKE_SA_INIT request")};
  }
  if (st != state::fresh) {
    // After shed the request itself is gone and its digest stands in for it. A resend must match
    // in SPI, address, port and every octet, and then gets the stored response, so no second key
    // exchange is run and the nonce and SPI stay the same.
    bool same = initReq.empty() ? sameBytes(sha256(msg), initReqDigest) : sameBytes(msg, initReq);
    if (h.InitiatorSPI == spiI && remote == peer && same) return {{initResp}, true, {}};
    return {{}, st == state::initAnswered, base::Error::New("responder: another IKE_SA_INIT request for a started IKE SA")};
  }
  return saInit(*m, msg, local, remote);
}

// Members are first written after Open has succeeded; each refusal before that leaves the object
// fresh and no slot taken. The order runs from cheap to costly: payload presence, nonce, cookie,
// proposals, and then the Diffie-Hellman work.
InitAnswer handshake::saInit(const payload::Message& m, ByteView raw, base::AddrPort local, base::AddrPort remote) {
  const Config& cfg = *d.Cfg;
  uint64_t spi = m.Header.InitiatorSPI;
  if (auto t = unsupportedCritical(m.Payloads)) {
    return {{statelessAnswer(spi, ike::kUnsupportedCriticalPayload, *t)}, false, payload::CheckCritical(m.Payloads)};
  }
  auto saP = m.Find(PayloadType::SA);
  auto keP = m.Find(PayloadType::KE);
  auto nP = m.Find(PayloadType::Nonce);
  if (!saP || !keP || !nP) {
    return {{statelessAnswer(spi, NotifyType::INVALID_SYNTAX, {})}, false,
            base::Error::New("responder: IKE_SA_INIT without SA, KE or Nonce")};
  }
  Bytes nonce = payload::ParseNonce(nP->Body);
  if (base::Error e = payload::CheckNonce(nonce)) {
    return {{statelessAnswer(spi, NotifyType::INVALID_SYNTAX, {})}, false, e};
  }

  // Cheap checks first: nothing below the cookie costs more than a hash.
  auto c = payload::FindNotify(m.Payloads, NotifyType::COOKIE);
  // The cookie is checked against the address without the port, so a request resent from another
  // port of the same address still passes. A wrong or outdated cookie counts as none and may
  // simply earn a new one.
  bool cookieOK = c && d.Cookies && d.Cookies->Check(c->Data, nonce, remote.addr, spi);
  Verdict v = d.Admission ? d.Admission->Decide(remote.addr, cookieOK) : Verdict::Admit;
  if (v == Verdict::Drop) return {{}, false, base::Error::New("responder: too many half-open IKE SAs")};
  if (v == Verdict::DemandCookie) {
    if (!d.Cookies) return {{}, false, base::Error::New("responder: a cookie is needed but there is no cookie jar")};
    return {{statelessAnswer(spi, NotifyType::COOKIE, d.Cookies->Make(nonce, remote.addr, spi))}, false,
            base::Error::New("responder: asked for a cookie")};
  }

  auto ke = payload::ParseKE(keP->Body);
  auto props = payload::ParseSA(saP->Body);
  if (!ke || !props) {
    return {{statelessAnswer(spi, NotifyType::INVALID_SYNTAX, {})}, false,
            base::Error::New("responder: IKE_SA_INIT with a malformed SA or KE payload")};
  }
  // ML-KEM-768 only with IKE_INTERMEDIATE to carry it.
  bool peerIntermediate = ike::hasIntermediateSupport(m.Payloads);
  auto mine = ikeProposalsOr(cfg.IKEProposals);
  // Added to our own list before choosing, so the additional exchange can be picked just when the
  // peer is able to carry it.
  if (cfg.PostQuantum && peerIntermediate) ike::appendADDKE(mine);
  auto choice = chooseIKE(mine, *props, ke->Group);
  if (!choice) {
    if (auto g = wantedGroup(choice.error())) {
      // The group goes out as two octets, high one first: group 31 becomes 00 1f. The peer can
      // then retry with a KE payload for that group.
      Bytes data{static_cast<uint8_t>(*g >> 8), static_cast<uint8_t>(*g)};
      return {{statelessAnswer(spi, NotifyType::INVALID_KE_PAYLOAD, data)}, false, choice.error()};
    }
    return {{statelessAnswer(spi, NotifyType::NO_PROPOSAL_CHOSEN, {})}, false, choice.error()};
  }

  auto group = transform::DH(choice->Suite.DHID);
  if (!group) return {{}, false, group.error()};
  // Generate comes before ComputeSecret, which is handed the peer's value alone and relies on the
  // group object for our half.
  auto pub = (*group)->Generate();
  if (!pub) return {{}, false, pub.error()};
  auto shared = (*group)->ComputeSecret(ke->Data);
  if (!shared) {
    return {{statelessAnswer(spi, NotifyType::INVALID_SYNTAX, {})}, false,
            base::Errorf("responder: peer's key exchange value: {}", base::wrap(shared.error()))};
  }
  // Decide counted nothing, so other handshakes may have filled the caps since; Open tests again
  // and takes the slot in one step. Coming after the peer's KE value was accepted, it leaves no
  // slot to return for a bad value.
  if (d.Admission && !d.Admission->Open(remote.addr)) {
    return {{}, false, base::Error::New("responder: too many half-open IKE SAs")};
  }
  // From here a slot is owed back, so counted and peer are set before anything below can fail.
  counted = d.Admission != nullptr;
  peer = remote;
  spiI = spi;
  spiR = ike::newIKESPI(d.Random);
  startedAt = base::Clock::now();
  ni = std::move(nonce);
  nr.assign(kNonceLen, 0);
  d.Random(nr);
  suite = std::move(choice->Suite);
  auto k = ike::DeriveIKEKeys(*suite.PRF, *shared, ni, spiI, spiR, nr, suite.encKeyLen(), suite.integKeyLen());
  if (!k) {
    // st is still fresh here, so the slot has to be returned at once and not left for the timeout
    // to find.
    closeAdmission();
    return {{}, false, k.error()};
  }
  keys = std::move(k->keys);
  addke = ike::chosenADDKE(std::span<const payload::Proposal>(&choice->Chosen, 1));
  frag = ike::findFragSupported(m.Payloads);
  if (auto n = payload::FindNotify(m.Payloads, NotifyType::NAT_DETECTION_SOURCE_IP)) {
    // The peer hashed its own view of address and port with a responder SPI of 0, as it did not
    // know ours yet. A different hash means something rewrote the source on the way. Our own
    // notifies below use spiR, which exists by then.
    natPeer = !sameBytes(n->Data, ike::natDetectionHash(spiI, 0, remote.addr, remote.port));
  }
  // Listening on every address, the address the request reached is unknown here: no
  // verdict on our own side then rather than a false one.
  if (auto n = payload::FindNotify(m.Payloads, NotifyType::NAT_DETECTION_DESTINATION_IP); n && !local.addr.IsUnspecified()) {
    natLocal = !sameBytes(n->Data, ike::natDetectionHash(spiI, 0, local.addr, local.port));
  }

  payload::Builder b;
  b.Add(PayloadType::SA, false, payload::MarshalSA(std::span<const payload::Proposal>(&choice->Chosen, 1)));
  b.Add(PayloadType::KE, false, payload::MarshalKE(suite.DHID, *pub));
  b.Add(PayloadType::Nonce, false, payload::MarshalNonce(nr));
  b.Add(PayloadType::Notify, false,
        notifyBody(NotifyType::NAT_DETECTION_SOURCE_IP, ike::natDetectionHash(spiI, spiR, local.addr, local.port)));
  b.Add(PayloadType::Notify, false,
        notifyBody(NotifyType::NAT_DETECTION_DESTINATION_IP, ike::natDetectionHash(spiI, spiR, remote.addr, remote.port)));
  if (frag) ike::addFragSupported(b);
  peerSigHashes = ike::findSigHashes(m.Payloads);
  // Peers that send their certificate only when asked (strongSwan's default) are asked,
  // naming our CAs by the SHA-1 of their public keys (RFC 7296 section 3.7).
  if (cfg.PeerCAs) {
    Bytes hashes;
    for (const pki::CertPtr& ca : cfg.PeerCAs->certs()) {
      Bytes h = pki::Digest(pki::Hash::SHA1, ca->publicKey.spki);
      hashes.insert(hashes.end(), h.begin(), h.end());
    }
    b.Add(PayloadType::CERTREQ, false, payload::MarshalCertReq(payload::CertEncoding::X509_CERT_SIGNATURE, hashes));
  }
  if (cfg.Cert || cfg.PeerCAs) ike::addSigHashNotify(b);
  if (cfg.PostQuantum && peerIntermediate) ike::addIntermediateNotify(b);
  payload::Header h;
  h.InitiatorSPI = spiI;
  h.ResponderSPI = spiR;
  h.NextPayload = b.FirstType();
  h.ExchangeType = ExchangeType::IKE_SA_INIT;
  h.Flags = payload::kFlagResponse;
  h.MessageID = 0;
  h.Length = static_cast<uint32_t>(payload::kHeaderLen + b.Bytes().size());
  initResp = h.Marshal();
  initResp.insert(initResp.end(), b.Bytes().begin(), b.Bytes().end());
  // Both messages are kept whole: the request for recognising a resend and for checking the peer's
  // AUTH, the response for resending it octet by octet.
  initReq.assign(raw.begin(), raw.end());
  st = state::initAnswered;
  d.Log.Debugf("responder: IKE_SA_INIT from %s: %s, NAT %s", remote.String(),
               base::Sprintf("encr=%d/%d prf=%d integ=%d dh=%d addke=%d", suite.EncrID, suite.EncrKeyLn, suite.PRFID,
                             suite.IntegID, suite.DHID, addke),
               natPeer || natLocal ? "seen" : "not seen");
  return {{initResp}, true, {}};
}

base::Result<std::vector<Bytes>> handshake::seal(PayloadType first, ByteView inner) const {
  // authID serves as the message ID, so callers seal first and raise it afterwards.
  return ike::sealMaybeFragment(spiI, spiR, ExchangeType::IKE_AUTH, payload::kFlagResponse, authID, true, suite, keys,
                                first, inner, frag);
}

AuthAnswer handshake::failIntermediate(NotifyType t, base::Error err) {
  payload::Builder b;
  b.Add(PayloadType::Notify, false, notifyBody(t));
  // Sealed with the keys from IKE_SA_INIT, since keys is replaced only after the last point that
  // can fail. Should sealing itself fail, the handshake still ends, with no message to send.
  auto msg = ike::buildEncryptedMessage(spiI, spiR, ExchangeType::IKE_INTERMEDIATE, payload::kFlagResponse, 1, true,
                                        suite, keys, b.FirstType(), b.Bytes());
  st = state::failed;
  closeAdmission();
  AuthAnswer a;
  if (msg) a.Msgs.push_back(std::move(*msg));
  a.Err = std::move(err);
  d.Log.Printf("responder: IKE_INTERMEDIATE from %s refused with %s: %v", peer.String(), payload::String(t), a.Err);
  return a;
}

// 1. the request's KE(36, ek), IntAuth_i over it  2. encapsulate, answer KE(36, ciphertext),
// IntAuth_r over the answer  3. every IKE SA key replaced; IKE_AUTH is message 2.
AuthAnswer handshake::OnIntermediate(ByteView msg, base::AddrPort remote) {
  AuthAnswer a = onIntermediate(msg, remote);
  // Shedding waits until the inner call has returned, because building the answer still needs the
  // keys and the IKE_SA_INIT request.
  if (Finished()) shed();
  return a;
}

AuthAnswer handshake::OnAuth(ByteView msg, base::AddrPort local, base::AddrPort remote) {
  AuthAnswer a = onAuth(msg, local, remote);
  if (Finished()) shed();
  return a;
}

void handshake::shed() {
  if (!initReq.empty()) {
    // The digest is taken before the request is dropped, so OnSAInit can still tell a resend from
    // a different request. lastAnswer and initResp stay, as resends are answered from them without
    // any key.
    initReqDigest = sha256(initReq);
    initReq = Bytes();
  }
  reasm = ike::fragReassembler();
  eapState.reset();
  intermediateReq = Bytes();
  intermediateAnswer = Bytes();
  keys = ike::SAKeys();
}

size_t handshake::HeldOctets() const {
  // Counts octets kept from the peer's messages: the requests, pending fragments and the EAP
  // state. Our own stored answers are left out, and after shed the sum falls to what the empty
  // members hold.
  size_t n = initReq.size() + reasm.heldOctets() + intermediateReq.size();
  if (eapState) n += eapState->first.Chain.size() + eapState->idi.size();
  return n;
}

AuthAnswer handshake::onIntermediate(ByteView msg, base::AddrPort remote) {
  AuthAnswer drop;
  // Nothing is answered until the message has been decrypted: wrong state, SPIs, message ID or a
  // failed decryption all end in an empty answer that leaves the handshake as it was. Past
  // decryption, an error is answered and ends it.
  if (st != state::initAnswered || addke == 0) return drop;
  auto m = payload::ParseMessage(msg);
  if (!m) return drop;
  const payload::Header& h = m->Header;
  if (h.InitiatorSPI != spiI || h.ResponderSPI != spiR || h.IsResponse() ||
      h.ExchangeType != ExchangeType::IKE_INTERMEDIATE || h.MessageID != 1) {
    return drop;
  }
  if (intermediateDone) {
    // The keys have changed since this request was first opened, so a resend is recognised by its
    // octets and not by decrypting it again. A different message 1 gets nothing.
    if (sameBytes(msg, intermediateReq)) drop.Msgs = {intermediateAnswer};
    return drop;
  }
  auto sk = m->Find(PayloadType::SK);
  if (!sk) return drop;
  auto opened = ike::decryptSK(msg, sk->Body, false, suite, keys);
  if (!opened) return drop;
  auto in = ike::innerPayloadsOf(opened->First, std::move(opened->Chain));
  if (!in || in->Payloads.empty()) {
    return failIntermediate(NotifyType::INVALID_SYNTAX, base::Error::New("responder: IKE_INTERMEDIATE without payloads"));
  }
  auto chain = ike::reencodeInners(in->Payloads);
  if (!chain) return failIntermediate(NotifyType::INVALID_SYNTAX, chain.error());
  // Computed with SKpi as it stands before the exchange; the value is held locally and stored in
  // intAuthI once every step has succeeded.
  auto authI = ike::chainIntAuth(*suite.PRF, keys.SKpi, intAuthI,
                                 ike::intAuthBlob(spiI, spiR, h.ExchangeType, h.Flags, h.MessageID,
                                                  in->Payloads.front().Type, *chain));
  if (!authI) return failIntermediate(NotifyType::INVALID_SYNTAX, authI.error());

  auto keP = in->Find(PayloadType::KE);
  auto ke = keP ? payload::ParseKE(keP->Body)
                : base::Result<payload::KEPayload>(base::Fail(base::Error::New("no KE payload")));
  if (!ke) {
    return failIntermediate(NotifyType::INVALID_SYNTAX,
                            base::Errorf("responder: IKE_INTERMEDIATE: {}", base::wrap(ke.error())));
  }
  // The method must be the one fixed in IKE_SA_INIT; the peer cannot switch here.
  if (ke->Group != addke) {
    return failIntermediate(NotifyType::INVALID_KE_PAYLOAD,
                            base::Error::New(base::Sprintf("responder: IKE_INTERMEDIATE used method %d, negotiated %d",
                                                           ke->Group, addke)));
  }
  auto enc = ike::kemEncapsulate(addke, ke->Data);
  if (!enc) return failIntermediate(NotifyType::INVALID_SYNTAX, enc.error());

  payload::Builder b;
  b.Add(PayloadType::KE, false, payload::MarshalKE(addke, enc->Ciphertext));
  // The answer must go out under the old keys, because the peer needs the ciphertext inside it to
  // derive the new ones. Hence sealing comes before the rekeying.
  auto answer = ike::buildEncryptedMessage(spiI, spiR, ExchangeType::IKE_INTERMEDIATE, payload::kFlagResponse, 1, true,
                                           suite, keys, b.FirstType(), b.Bytes());
  if (!answer) return failIntermediate(NotifyType::INVALID_SYNTAX, answer.error());
  auto authR = ike::chainIntAuth(*suite.PRF, keys.SKpr, intAuthR,
                                 ike::intAuthBlob(spiI, spiR, ExchangeType::IKE_INTERMEDIATE, payload::kFlagResponse, 1,
                                                  b.FirstType(), b.Bytes()));
  if (!authR) return failIntermediate(NotifyType::INVALID_SYNTAX, authR.error());
  auto k = ike::rekeyFromAdditionalExchange(suite, keys, enc->Secret, ni, nr, spiI, spiR);
  if (!k) return failIntermediate(NotifyType::INVALID_SYNTAX, k.error());

  // All results are committed together after the last fallible call, so a failure above leaves no
  // half-changed keys.
  keys = std::move(*k);
  intAuthI = std::move(*authI);
  intAuthR = std::move(*authR);
  intermediateDone = true;
  intermediateReq.assign(msg.begin(), msg.end());
  intermediateAnswer = *answer;
  // IKE_INTERMEDIATE used up message 1, so IKE_AUTH starts at 2, and the same number goes into the
  // IntAuth value that AUTH covers.
  authMsgID = 2;
  authID = 2;
  d.Log.Printf("responder: IKE_INTERMEDIATE from %s: ML-KEM-768 additional key exchange done", remote.String());
  // Moved last; intermediateAnswer already took its copy for resends.
  drop.Msgs.push_back(std::move(*answer));
  return drop;
}

AuthAnswer handshake::fail(NotifyType t, base::Error err, ByteView data) {
  payload::Builder b;
  b.Add(PayloadType::Notify, false, notifyBody(t, data));
  // Sealed before authID rises, so the answer carries the request's own message ID. Storing it in
  // lastAnswer and then raising authID makes a resend of the refused request get the same refusal
  // again.
  auto msgs = seal(b.FirstType(), b.Bytes());
  st = state::failed;
  closeAdmission();
  AuthAnswer a;
  if (msgs) {
    lastAnswer = *msgs;
    authID++;
    a.Msgs = std::move(*msgs);
  }
  a.Err = std::move(err);
  d.Log.Printf("responder: IKE_AUTH from %s refused with %s: %v", peer.String(), payload::String(t), a.Err);
  return a;
}

AuthAnswer handshake::onAuth(ByteView msg, base::AddrPort local, base::AddrPort remote) {
  AuthAnswer drop;
  if (st == state::fresh) {
    drop.Err = base::Error::New("responder: IKE_AUTH before IKE_SA_INIT");
    return drop;
  }
  auto m = payload::ParseMessage(msg);
  if (!m) return drop;
  const payload::Header& h = m->Header;
  // When an additional key exchange was negotiated, IKE_AUTH is ignored until it is done, so it
  // cannot be skipped.
  if (h.InitiatorSPI != spiI || h.ResponderSPI != spiR || h.IsResponse() || h.ExchangeType != ExchangeType::IKE_AUTH ||
      (addke != 0 && !intermediateDone)) {
    return drop;
  }
  // With EAP, IKE_AUTH spans several requests; only the next one, or the last one again.
  bool again = !lastAnswer.empty() && h.MessageID + 1 == authID;
  // Once message 1 has been answered authID is 2, so a resent 1 satisfies 1 + 1 == 2 and counts as
  // again. In the states done and failed that is all that still gets through.
  if (!again && (h.MessageID != authID || st == state::done || st == state::failed)) return drop;
  auto sk = m->Find(PayloadType::SK);
  auto skf = m->Find(PayloadType::SKF);
  if (again) {
    // A resent request: the whole answer again, once per resent message (for fragments,
    // on the first one only).
    if (skf && (skf->Body.size() < 2 || (skf->Body[0] << 8 | skf->Body[1]) != 1)) {
      return drop;
    }
    // The resend is judged by its header and is not decrypted, as the keys may already be shed.
    if (!sk && !skf) return drop;
    drop.Msgs = lastAnswer;
    return drop;
  }
  Bytes chain;
  PayloadType first{};
  if (skf) {
    // Fragments count only when the peer announced support in IKE_SA_INIT. Until the set is
    // complete each one gives an empty answer; the last missing one yields the first payload type
    // and the joined chain.
    if (!frag) return drop;
    auto part = ike::decryptSKF(msg, skf->Body, false, suite, keys);
    if (!part) return drop;
    auto added = reasm.add(h.MessageID, part->Number, part->Total, part->NextPayload, part->Share);
    if (!added || !added->Complete) return drop;
    first = added->First;
    chain = std::move(added->Chain);
  } else if (sk) {
    auto opened = ike::decryptSK(msg, sk->Body, false, suite, keys);
    if (!opened) return drop;
    first = opened->First;
    chain = std::move(opened->Chain);
  } else {
    return drop;
  }
  auto in = ike::innerPayloadsOf(first, std::move(chain));
  // The message has passed decryption by now, so errors from here on are answered under encryption
  // and end the handshake, where earlier ones were dropped silently.
  if (!in) return fail(NotifyType::INVALID_SYNTAX, in.error());
  for (std::span<const payload::RawPayload> ps : {std::span<const payload::RawPayload>(m->Payloads),
                                                   std::span<const payload::RawPayload>(in->Payloads)}) {
    // Outer and inner payloads are both searched, and the offending type goes back as the notify's
    // data.
    if (auto t = unsupportedCritical(ps)) return fail(ike::kUnsupportedCriticalPayload, payload::CheckCritical(ps), *t);
  }
  if (eapState) return eapNext(*in, local, remote);
  return auth(*in, local, remote);
}

AuthAnswer handshake::auth(const ike::InnerPayloads& in, base::AddrPort local, base::AddrPort remote) {
  const Config& cfg = *d.Cfg;
  auto idiP = in.Find(PayloadType::IDi);
  if (!idiP || idiP->Body.size() < 4) return fail(NotifyType::INVALID_SYNTAX, base::Error::New("responder: IKE_AUTH without IDi"));
  // An identity body is one type octet, three reserved octets and then the data, hence the minimum
  // of 4 and the offset. An empty name passes this point.
  ike::Identity who{idiP->Body[0], Bytes(idiP->Body.begin() + 4, idiP->Body.end())};
  std::string whoText = identityText(who);
  // Names of this type stand for EAP users inside the program, so a peer may not claim one in its
  // IDi.
  if (who.Type == kEAPUserIDType) {
    return fail(NotifyType::AUTHENTICATION_FAILED,
                base::Errorf("{}: IDi of the reserved type 0", base::wrap(ike::ErrAuthFailed)));
  }
  // IDr is optional: without it the peer takes whatever identity we present, with it the identity
  // must equal LocalID. A body too short to parse is compared as a blank identity.
  if (auto idrP = in.Find(PayloadType::IDr)) {
    ike::Identity asked;
    if (idrP->Body.size() >= 4) asked = ike::Identity{idrP->Body[0], Bytes(idrP->Body.begin() + 4, idrP->Body.end())};
    if (!(asked == cfg.LocalID)) {
      return fail(NotifyType::AUTHENTICATION_FAILED,
                  base::Errorf("{}: {} asked for another gateway identity ({})", base::wrap(ike::ErrAuthFailed), whoText,
                               identityText(asked)));
    }
  }
  auto authP = in.Find(PayloadType::AUTH);
  // A missing AUTH is the request for EAP, and is accepted as such only when EAPHashFor is set.
  if (!authP && cfg.EAPHashFor) return eapBegin(in, who, whoText);
  if (!authP) {
    return fail(NotifyType::AUTHENTICATION_FAILED,
                base::Errorf("{}: {} sent no AUTH payload", base::wrap(ike::ErrAuthFailed), whoText));
  }
  auto auth = payload::ParseAuth(authP->Body);
  if (auth && (auth->Method == payload::AuthMethod::DIGITAL_SIGNATURE ||
               auth->Method == payload::AuthMethod::RSA_DIGITAL_SIGNATURE)) {
    if (base::Error e = verifyPeerCert(in, who, *auth)) {
      return fail(NotifyType::AUTHENTICATION_FAILED, base::Errorf("{}: {}: {}", base::wrap(ike::ErrAuthFailed), whoText, e));
    }
    // Our own proof: the certificate, else this identity's key.
    certOut = cfg.Cert.has_value();
    std::optional<base::Secret> psk;
    // The key is looked up just when there is no certificate, and a missing or empty one refuses
    // the peer: after proving itself it must get a proof from us too.
    if (!certOut && cfg.PSKFor) psk = cfg.PSKFor(who);
    if (!certOut && (!psk || psk->empty())) {
      return fail(NotifyType::AUTHENTICATION_FAILED,
                  base::Errorf("{}: {} authenticated by certificate, but this gateway has neither a certificate nor a "
                               "pre-shared key for it",
                               base::wrap(ike::ErrAuthFailed), whoText));
    }
    return complete(in, who, whoText, psk ? psk->view() : ByteView{}, true, local, remote);
  }
  if (!auth || auth->Method != payload::AuthMethod::SHARED_KEY_MIC) {
    return fail(NotifyType::AUTHENTICATION_FAILED,
                base::Errorf("{}: {} does not authenticate with a pre-shared key", base::wrap(ike::ErrAuthFailed), whoText));
  }
  std::optional<base::Secret> psk;
  if (cfg.PSKFor) psk = cfg.PSKFor(who);
  // An identity without a key and one with an empty key are refused alike, so an empty key cannot
  // authenticate anyone.
  if (!psk || psk->empty()) {
    return fail(NotifyType::AUTHENTICATION_FAILED,
                base::Errorf("{}: unknown identity {}", base::wrap(ike::ErrAuthFailed), whoText));
  }
  Bytes intAuth = ike::intAuthValue(intAuthI, intAuthR, authMsgID);
  // The peer's AUTH covers its IKE_SA_INIT request as received, our nonce, its IDi body and, after
  // IKE_INTERMEDIATE, both IntAuth values. A change to any of these on the way makes the
  // comparison below fail. This is why initReq is kept unmodified until the handshake ends.
  auto octets = ike::AuthOctets(*suite.PRF, initReq, nr, keys.SKpi, idiP->Body, intAuth);
  if (!octets) return fail(NotifyType::AUTHENTICATION_FAILED, octets.error());
  auto want = ike::PSKAuth(*suite.PRF, *psk, *octets);
  if (!want) return fail(NotifyType::AUTHENTICATION_FAILED, want.error());
  if (!cryptoutil::SecretEqual(*want, auth->Data)) {
    return fail(NotifyType::AUTHENTICATION_FAILED,
                base::Errorf("{}: the AUTH of {} does not match its pre-shared key", base::wrap(ike::ErrAuthFailed), whoText));
  }

  return complete(in, who, whoText, *psk, true, local, remote);
}

// Callers must have authenticated who already; nothing here checks it again. Every failure after
// the lease calls giveBack before fail, and st turns to done only when the answer has been sealed.
// withIDr false leaves IDr and our certificates out of the answer and has ownAuth work from
// secret.
AuthAnswer handshake::complete(const ike::InnerPayloads& in, const ike::Identity& who, const std::string& whoText,
                               ByteView secret, bool withIDr, base::AddrPort local, base::AddrPort remote) {
  const Config& cfg = *d.Cfg;
  // The peer is who it says; now the Child SA and its addresses.
  auto saP = in.Find(PayloadType::SA);
  if (!saP) return fail(NotifyType::NO_PROPOSAL_CHOSEN, base::Error::New("responder: IKE_AUTH without an SA payload"));
  auto offered = payload::ParseSA(saP->Body);
  if (!offered) return fail(NotifyType::INVALID_SYNTAX, offered.error());
  auto esp = chooseESP(espProposalsOr(cfg.ESPProposals), *offered);
  if (!esp) return fail(NotifyType::NO_PROPOSAL_CHOSEN, base::Errorf("responder: ESP: {}", base::wrap(esp.error())));

  auto cpP = in.Find(PayloadType::CP);
  std::optional<payload::CPPayload> cp;
  if (cpP) {
    // A CP payload that does not parse or is not a CFG_REQUEST is treated as absent, which the
    // next test refuses.
    if (auto parsed = payload::ParseCP(cpP->Body); parsed && parsed->Type == payload::CFGType::CFG_REQUEST) cp = *parsed;
  }
  if (!cp) return fail(kFailedCPRequired, base::Errorf("responder: {} asked for no configuration", whoText));
  bool want4 = cp->AttrValue(CFGAttrType::INTERNAL_IP4_ADDRESS).has_value();
  bool want6 = cp->AttrValue(CFGAttrType::INTERNAL_IP6_ADDRESS).has_value();
  if (!d.Pool) return fail(kInternalAddressFailure, base::Error::New("responder: no address pool"));
  // Read before Acquire, to learn whether this identity held addresses already. If so, they may
  // belong to a running SA, and a failure below must not release them.
  Lease before = d.Pool->Held(who);
  auto lease = d.Pool->Acquire(who, want4, want6);
  if (!lease) return fail(kInternalAddressFailure, base::Errorf("responder: lease for {}: {}", whoText, base::wrap(lease.error())));
  auto giveBack = [&] {
    if (!before.V4.valid() && !before.V6.valid()) d.Pool->Release(who);
  };

  auto tsiP = in.Find(PayloadType::TSi);
  auto tsrP = in.Find(PayloadType::TSr);
  std::optional<payload::TSPayload> tsi, tsr;
  if (tsiP) {
    if (auto t = payload::ParseTS(tsiP->Body)) tsi = std::move(*t);
  }
  if (tsrP) {
    if (auto t = payload::ParseTS(tsrP->Body)) tsr = std::move(*t);
  }
  if (!tsi || !tsr) {
    giveBack();
    return fail(NotifyType::TS_UNACCEPTABLE, base::Error::New("responder: IKE_AUTH without readable TSi and TSr"));
  }
  // The initiator's side is narrowed to exactly the leased addresses, as /32 and /128, whatever
  // wider range it asked for. Our side is narrowed to LocalSubnets. Either result being empty
  // means no traffic could pass, so the request is refused.
  std::vector<payload::TrafficSelector> mineI, mineR;
  if (lease->V4.valid()) mineI.push_back(selectorOf(*base::Prefix::Make(lease->V4, 32)));
  if (lease->V6.valid()) mineI.push_back(selectorOf(*base::Prefix::Make(lease->V6, 128)));
  for (const base::Prefix& p : cfg.LocalSubnets) mineR.push_back(selectorOf(p));
  if (mineR.empty()) mineR = ike::dualStackTS();
  auto narrowI = narrowTS(tsi->Selectors, mineI);
  auto narrowR = narrowTS(tsr->Selectors, mineR);
  if (narrowI.empty() || narrowR.empty()) {
    giveBack();
    return fail(NotifyType::TS_UNACCEPTABLE, base::Errorf("responder: traffic selectors of {} do not fit", whoText));
  }

  uint32_t inSPI = ike::newChildSPI(d.Random);
  payload::Proposal chosen = esp->Chosen;
  // The proposal carries the peer's SPI, which marks the packets we send. It is read out before
  // our own inbound SPI takes its place in the answer.
  uint32_t outSPI = base::getBE32(chosen.SPI.data());
  chosen.SPI.clear();
  base::appendBE32(chosen.SPI, inSPI);
  size_t encLen = esp->Suite.encKeyLen(), integLen = esp->Suite.integKeyLen();
  // Enough key material for both directions: with 32-octet encryption and 32-octet integrity keys,
  // 2 * (32 + 32) = 128 octets. The empty argument means that this first Child SA has no key
  // exchange of its own and rests on SKd and the nonces.
  auto km = ike::DeriveChildKeys(*suite.PRF, keys.SKd, {}, 2 * (encLen + integLen), ni, nr);
  if (!km) {
    giveBack();
    return fail(NotifyType::NO_PROPOSAL_CHOSEN, km.error());
  }
  ike::ChildKeys ck = ike::splitChildKeys(*km, encLen, integLen);

  Bytes idr = ike::idBody(cfg.LocalID);
  // Made before the answer is built, so a failure to prove ourselves can still be turned into a
  // refusal.
  auto authR = ownAuth(secret, withIDr && certOut);
  if (!authR) {
    giveBack();
    return fail(NotifyType::AUTHENTICATION_FAILED, authR.error());
  }

  std::vector<payload::CFGAttr> attrs;
  std::vector<base::IPAddr> dns;
  // DNS servers of a family are sent if an address of that family was leased or the peer asked for
  // such servers; the others are passed over. dns repeats exactly what went into the reply.
  bool dns4 = lease->V4.valid() || cp->AttrValue(CFGAttrType::INTERNAL_IP4_DNS).has_value();
  bool dns6 = lease->V6.valid() || cp->AttrValue(CFGAttrType::INTERNAL_IP6_DNS).has_value();
  if (lease->V4.valid()) {
    attrs.push_back({CFGAttrType::INTERNAL_IP4_ADDRESS, addrBytes(lease->V4)});
    attrs.push_back({CFGAttrType::INTERNAL_IP4_NETMASK, addrBytes(base::MaskV4(lease->Bits4))});
  }
  if (lease->V6.valid()) {
    Bytes v = addrBytes(lease->V6);
    // The IPv6 attribute is the 16 address octets and one octet of prefix length, 17 in all; IPv4
    // uses a separate netmask attribute instead.
    v.push_back(static_cast<uint8_t>(lease->Bits6));
    attrs.push_back({CFGAttrType::INTERNAL_IP6_ADDRESS, std::move(v)});
  }
  for (const base::IPAddr& a : cfg.DNS) {
    if (a.Is4() && dns4) {
      attrs.push_back({CFGAttrType::INTERNAL_IP4_DNS, addrBytes(a)});
      dns.push_back(a);
    } else if (a.Is6() && dns6) {
      attrs.push_back({CFGAttrType::INTERNAL_IP6_DNS, addrBytes(a)});
      dns.push_back(a);
    }
  }

  payload::Builder b;
  if (withIDr) b.Add(PayloadType::IDr, false, idr);
  if (withIDr && certOut) addOwnCerts(b);
  b.Add(PayloadType::AUTH, false, payload::MarshalAuth(authR->Method, authR->Data));
  b.Add(PayloadType::CP, false, payload::MarshalCP(payload::CFGType::CFG_REPLY, attrs));
  b.Add(PayloadType::SA, false, payload::MarshalSA(std::span<const payload::Proposal>(&chosen, 1)));
  b.Add(PayloadType::TSi, false, payload::MarshalTS(narrowI));
  b.Add(PayloadType::TSr, false, payload::MarshalTS(narrowR));
  // MOBIKE (RFC 4555) when the peer offers it: it may move the SAs to another address later.
  bool mobike = cfg.Mobike && payload::FindNotify(in.Payloads, NotifyType::MOBIKE_SUPPORTED).has_value();
  if (mobike) b.Add(PayloadType::Notify, false, notifyBody(NotifyType::MOBIKE_SUPPORTED, {}));
  // AGGFRAG when offered with flags this side honours; the answer asks for nothing more.
  std::optional<aggfrag::Flags> agg;
  if (cfg.AggFrag) {
    if (auto n = payload::FindNotify(in.Payloads, NotifyType::USE_AGGFRAG)) {
      // Flags that fail to parse or ask for something unsupported do not refuse the peer; the
      // Child SA is then set up without AGGFRAG.
      if (auto f = aggfrag::ParseFlags(n->Data); f && !f->Unsupported()) agg = *f;
    }
  }
  if (agg) b.Add(PayloadType::Notify, false, notifyBody(NotifyType::USE_AGGFRAG, aggfrag::Flags{}.NotifyData()));
  // The last step that can fail. The lease is still returned here; after it the Child SA is handed
  // over.
  auto msgs = seal(b.FirstType(), b.Bytes());
  if (!msgs) {
    giveBack();
    return fail(NotifyType::INVALID_SYNTAX, msgs.error());
  }

  Established e;
  e.SA.SPIi = spiI;
  e.SA.SPIr = spiR;
  e.SA.Initiator = false;
  e.SA.suite = suite;
  e.SA.Keys = keys;
  e.SA.Frag = frag;
  e.SA.SendMsgID = 0;
  // The request just answered has ID authID, so the next one from the peer is one higher: after a
  // plain IKE_AUTH with ID 1 it is 2. Our own requests count separately, from 0.
  e.SA.RecvMsgID = authID + 1;
  e.SA.LastResponse = *msgs;
  e.SA.Mobike = mobike;
  e.SA.LocalAddr = local;
  ike::ClientResult& c = e.SA.Child;
  c.AssignedIP = lease->V4;
  if (lease->V4.valid()) c.Netmask = base::MaskV4(lease->Bits4);
  c.AssignedIP6 = lease->V6;
  c.Prefix6 = lease->V6.valid() ? lease->Bits6 : 0;
  c.DNS = dns;
  c.ServerAddr = remote;
  c.UDPEncap = true;
  c.InboundSPI = inSPI;
  c.OutboundSPI = outSPI;
  c.Suite = esp->Suite;
  // The two directions are crossed: the split's in keys encrypt what we send and its out keys open
  // what we receive, as the split is named from the initiator's side. Swapping them back would
  // leave both ends unable to read each other.
  c.EncKeyOut = std::move(ck.inEnc);
  c.IntegKeyOut = std::move(ck.inInteg);
  c.EncKeyIn = std::move(ck.outEnc);
  c.IntegKeyIn = std::move(ck.outInteg);
  c.AggFrag = agg.has_value();
  c.AggFragFlags = agg ? agg->Value : 0;
  c.IPTFSRate = agg ? cfg.AggFragRate : 0;
  // TSr describes our side and TSi the peer's, so they become local and remote selectors in that
  // order.
  e.SA.LocalTS = narrowR;
  e.SA.RemoteTS = narrowI;
  e.Peer = who;
  e.Lease = *lease;
  e.PeerAddr = remote;
  e.LocalAddr = local;
  e.NATDetected = natPeer || natLocal;
  e.PeerBehindNAT = natPeer;
  e.LocalBehindNAT = natLocal;
  e.InitialContact = payload::FindNotify(in.Payloads, ike::kInitialContact).has_value();
  e.AdditionalKE = addke;

  // State, stored answer and message ID change together, so a resend of this request matches again
  // and gets the same octets. The half-open slot is freed as the SA is no longer half-open.
  st = state::done;
  lastAnswer = *msgs;
  authID++;
  closeAdmission();
  d.Log.Printf("responder: %s authenticated from %s, leased %s%s%s", whoText, remote.String(),
               lease->V4.valid() ? lease->V4.String() : "", lease->V4.valid() && lease->V6.valid() ? " " : "",
               lease->V6.valid() ? lease->V6.String() : "");
  AuthAnswer a;
  // Moved from last, after LastResponse and lastAnswer have taken their copies.
  a.Msgs = std::move(*msgs);
  a.Done = std::move(e);
  return a;
}

}  // namespace kestrune::responder

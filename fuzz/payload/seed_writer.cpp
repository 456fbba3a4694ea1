// Writes the seed corpora of the payload fuzz targets: valid bodies and messages built
// with the codec's own writers, one file per seed, under <out>/<fuzz target>/<seed>.
// Usage: payload_seed_writer <out>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/internal/ikev2/payload/payload.h"

using namespace kestrune::payload;
using kestrune::base::IPAddr;
namespace fs = std::filesystem;

namespace {

// For address literals written in this file: the parse result is dereferenced unchecked, so a
// string that does not parse must never be passed. The selector tables below call it while they
// are initialized, before main runs.
IPAddr ip(const char* s) { return *IPAddr::Parse(s); }

// Parentheses matter here: Bytes{n, v} would be a list of two octets, not n copies of v.
Bytes filled(size_t n, uint8_t v) { return Bytes(n, v); }

// Creates the directory on demand and replaces an earlier seed of the same name. The error code of
// create_directories is not looked at; a directory that could not be made shows up as a stream
// that failed to open, and so as false.
bool write(const fs::path& dir, const std::string& name, const Bytes& b) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  std::ofstream f(dir / name, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(f);
}

// Puts an IKE header in front of the payload chain collected in b. Every payload has to be added
// before the call, because the first type and the length are read from b here. The initiator SPI
// is fixed so that each run writes identical seeds; rspi stays 0 for a first request, when the
// responder has not chosen one yet.
Bytes message(ExchangeType x, uint8_t flags, uint32_t msgID, const Builder& b, uint64_t rspi = 0) {
  Header h;
  h.InitiatorSPI = 0x8a3f1c2d4e5f6071;
  h.ResponderSPI = rspi;
  h.NextPayload = b.FirstType();
  h.ExchangeType = x;
  h.Flags = flags;
  h.MessageID = msgID;
  // The length counts the header as well as the chain: the 88-octet SK body below gives 28 + 4
  // (generic payload header) + 88 = 120.
  h.Length = static_cast<uint32_t>(kHeaderLen + b.Bytes().size());
  Bytes out = h.Marshal();
  out.insert(out.end(), b.Bytes().begin(), b.Bytes().end());
  return out;
}

// The IKE proposal the client offers: AES-GCM-16-256, PRF-HMAC-SHA2-256, Curve25519,
// plus a CBC alternative with integrity and an additional ML-KEM-768 exchange.
const std::vector<Proposal> kIKEProposals = {
    {1, ProtocolID::IKE, {},
     {{TransformType::ENCR, 20, 256}, {TransformType::PRF, 5, 0}, {TransformType::DH, 31, 0}}},
    {2, ProtocolID::IKE, {},
     {{TransformType::ENCR, 12, 256}, {TransformType::PRF, 5, 0}, {TransformType::INTEG, 12, 0},
      {TransformType::DH, 19, 0}, {TransformType::ADDKE1, 36, 0}}},
};
// The Child SA proposal: ESP with a 4-octet SPI, AES-GCM-16-128, no ESN.
const std::vector<Proposal> kESPProposals = {
    {1, ProtocolID::ESP, {0xc0, 0xff, 0xee, 0x01},
     {{TransformType::ENCR, 20, 128}, {TransformType::ESN, 0, 0}}},
};
// Protocol 0 with ports 0 to 65535 matches all traffic, once for each address family.
const std::vector<TrafficSelector> kTSAny = {
    {TSType::TS_IPV4_ADDR_RANGE, 0, 0, 65535, ip("0.0.0.0"), ip("255.255.255.255")},
    {TSType::TS_IPV6_ADDR_RANGE, 0, 0, 65535, ip("::"), ip("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")},
};
// Empty values ask the responder to choose the address or server.
const std::vector<CFGAttr> kCPRequest = {
    {CFGAttrType::INTERNAL_IP4_ADDRESS, {}},
    {CFGAttrType::INTERNAL_IP4_DNS, {}},
    {CFGAttrType::INTERNAL_IP6_ADDRESS, {}},
    {CFGAttrType::INTERNAL_IP6_DNS, {}},
};
// The IPv6 address value has 17 octets, the address and then its prefix length (64), while the
// IPv4 values have 4.
const std::vector<CFGAttr> kCPReply = {
    {CFGAttrType::INTERNAL_IP4_ADDRESS, {10, 10, 10, 2}},
    {CFGAttrType::INTERNAL_IP4_NETMASK, {255, 255, 255, 0}},
    {CFGAttrType::INTERNAL_IP4_DNS, {192, 168, 1, 1}},
    {CFGAttrType::INTERNAL_IP6_ADDRESS, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 64}},
};

}  // namespace

// Exits with 2 on wrong usage, 1 if a seed could not be written and 0 otherwise.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <out>\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  bool ok = true;
  auto put = [&](const char* target, const std::string& name, const Bytes& b) {
    // write comes first so that && cannot skip it: after one failure the remaining seeds are still
    // attempted, and ok stays false.
    ok = write(out / target, name, b) && ok;
  };

  // ---- Bodies. ----
  put("payload_parse_sa_fuzzer", "ike", MarshalSA(kIKEProposals));
  put("payload_parse_sa_fuzzer", "esp", MarshalSA(kESPProposals));
  {
    // A transform carrying a TLV attribute before its Key Length.
    Bytes tlv = MarshalSA(kESPProposals);
    // The lengths nest: the transform is 8 octets plus the 4 of its attribute, 0x0c, and the
    // proposal is 8 plus that transform, 0x14. The clear top bit of 0x0011 selects the TLV form,
    // whose next two octets are a length, here zero.
    tlv.insert(tlv.end(), {0x00, 0x00, 0x00, 0x14, 0x02, 0x03, 0x00, 0x01,  // proposal 2, ESP, 1 transform
                           0x00, 0x00, 0x00, 0x0c, 0x01, 0x00, 0x00, 0x0c,  // ENCR AES-CBC
                           0x00, 0x11, 0x00, 0x00});                        // TLV type 17, empty
    // A body starts directly with its first proposal, so octet 0 is that proposal's last-or-more
    // marker.
    tlv[0] = 2;  // the first proposal is no longer the last
    put("payload_parse_sa_fuzzer", "tlv", tlv);
  }
  put("payload_parse_ts_fuzzer", "any", MarshalTS(kTSAny));
  // Start equals end for both port and address, the narrowest range a selector can hold.
  put("payload_parse_ts_fuzzer", "host",
      MarshalTS(std::vector<TrafficSelector>{
          {TSType::TS_IPV4_ADDR_RANGE, 17, 4500, 4500, ip("10.10.10.2"), ip("10.10.10.2")}}));
  put("payload_parse_cp_fuzzer", "request", MarshalCP(CFGType::CFG_REQUEST, kCPRequest));
  put("payload_parse_cp_fuzzer", "reply", MarshalCP(CFGType::CFG_REPLY, kCPReply));
  put("payload_parse_delete_fuzzer", "esp",
      MarshalDelete(ProtocolID::ESP, 4, std::vector<Bytes>{{0xc0, 0xff, 0xee, 0x01}, {0xc0, 0xff, 0xee, 0x02}}));
  // An IKE SA is identified by the SPIs of the message header, so the SPI size is 0 and the list
  // is empty.
  put("payload_parse_delete_fuzzer", "ike", MarshalDelete(ProtocolID::IKE, 0, {}));
  // The data is the wanted group as two octets, 0x0013 = 19, which the second IKE proposal offers.
  put("payload_parse_notify_fuzzer", "invalid_ke",
      MarshalNotify(ProtocolID{0}, NotifyType::INVALID_KE_PAYLOAD, {}, Bytes{0x00, 0x13}));
  // The SPI of the SA being rekeyed travels in the SPI field, not in the notification data.
  put("payload_parse_notify_fuzzer", "rekey_sa",
      MarshalNotify(ProtocolID::ESP, NotifyType::REKEY_SA, Bytes{0xc0, 0xff, 0xee, 0x01}, {}));
  put("payload_parse_notify_fuzzer", "nat_src",
      MarshalNotify(ProtocolID{0}, NotifyType::NAT_DETECTION_SOURCE_IP, {}, filled(20, 0x5a)));
  // Three two-octet identifiers: 2, 3 and 4.
  put("payload_parse_notify_fuzzer", "sig_hash",
      MarshalNotify(ProtocolID{0}, NotifyType::SIGNATURE_HASH_ALGORITHMS, {}, Bytes{0, 2, 0, 3, 0, 4}));

  // ---- Messages. ----
  {
    // IKE_SA_INIT request: SA, KE (Curve25519), Nonce, NAT detection, fragmentation.
    Builder b = NewBuilder();
    b.Add(PayloadType::SA, false, MarshalSA(kIKEProposals));
    // Group 31 is the one in the first IKE proposal, and its public value is 32 octets long.
    b.Add(PayloadType::KE, false, MarshalKE(31, filled(32, 0x11)));
    b.Add(PayloadType::Nonce, false, MarshalNonce(filled(32, 0x22)));
    b.Add(PayloadType::Notify, false,
          MarshalNotify(ProtocolID{0}, NotifyType::NAT_DETECTION_SOURCE_IP, {}, filled(20, 0x33)));
    b.Add(PayloadType::Notify, false,
          MarshalNotify(ProtocolID{0}, NotifyType::NAT_DETECTION_DESTINATION_IP, {}, filled(20, 0x44)));
    b.Add(PayloadType::Notify, false,
          MarshalNotify(ProtocolID{0}, NotifyType::IKEV2_FRAGMENTATION_SUPPORTED, {}, {}));
    put("payload_parse_message_fuzzer", "sa_init_request", message(ExchangeType::IKE_SA_INIT, kFlagInitiator, 0, b));
  }
  {
    // IKE_SA_INIT response asking for another group.
    Builder b = NewBuilder();
    b.Add(PayloadType::Notify, false,
          MarshalNotify(ProtocolID{0}, NotifyType::INVALID_KE_PAYLOAD, {}, Bytes{0x00, 0x13}));
    put("payload_parse_message_fuzzer", "invalid_ke",
        message(ExchangeType::IKE_SA_INIT, kFlagResponse, 0, b, 0x1122334455667788));
  }
  {
    // The IKE_AUTH inner chain, laid out as a plain message so every reader is reached.
    Builder b = NewBuilder();
    b.Add(PayloadType::IDi, false, MarshalID(IDType::ID_FQDN, Bytes{'c', 'l', 'i', 'e', 'n', 't'}));
    b.Add(PayloadType::AUTH, false, MarshalAuth(AuthMethod::SHARED_KEY_MIC, filled(32, 0x55)));
    b.Add(PayloadType::CP, false, MarshalCP(CFGType::CFG_REQUEST, kCPRequest));
    b.Add(PayloadType::SA, false, MarshalSA(kESPProposals));
    b.Add(PayloadType::TSi, false, MarshalTS(kTSAny));
    b.Add(PayloadType::TSr, false, MarshalTS(kTSAny));
    b.Add(PayloadType::CERTREQ, false, MarshalCertReq(CertEncoding::X509_CERT_SIGNATURE, filled(20, 0x66)));
    b.Add(PayloadType::CERT, false, MarshalCert(CertEncoding::X509_CERT_SIGNATURE, filled(16, 0x30)));
    b.Add(PayloadType::Notify, false, MarshalNotify(ProtocolID{0}, NotifyType::MOBIKE_SUPPORTED, {}, {}));
    put("payload_parse_message_fuzzer", "auth_inner", message(ExchangeType::IKE_AUTH, kFlagInitiator, 1, b, 1));
  }
  {
    // IKE_AUTH as sent: one SK payload whose Next Payload names IDi; body is IV, data, ICV.
    Builder b = NewBuilder();
    b.Add(PayloadType::SK, false, filled(8 + 64 + 16, 0x77));
    Bytes m = message(ExchangeType::IKE_AUTH, kFlagInitiator, 1, b, 1);
    // Patches the first octet of the SK payload's generic header, which directly follows the IKE
    // header. The IKE header itself goes on naming SK. Overwriting one octet leaves all lengths
    // valid, so this can be done on the finished message.
    m[kHeaderLen] = static_cast<uint8_t>(PayloadType::IDi);
    put("payload_parse_message_fuzzer", "auth_sk", m);
  }
  {
    // INFORMATIONAL deleting a Child SA.
    Builder b = NewBuilder();
    b.Add(PayloadType::Delete, false, MarshalDelete(ProtocolID::ESP, 4, std::vector<Bytes>{{1, 2, 3, 4}}));
    // Message ID 2 follows the 1 of the IKE_AUTH seeds.
    put("payload_parse_message_fuzzer", "delete", message(ExchangeType::INFORMATIONAL, kFlagInitiator, 2, b, 1));
  }
  if (!ok) {
    std::fprintf(stderr, "payload_seed_writer: cannot write under %s\n", out.string().c_str());
    return 1;
  }
  return 0;
}

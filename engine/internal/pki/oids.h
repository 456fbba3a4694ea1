// Object identifiers the package reads, in dotted form. Package-internal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::pki::oids {

// Holds compile-time spellings of identifiers for algorithms, curves and certificate extensions.
// verify.cpp matches them by plain string equality against the OID text kept in a certificate or
// produced by der::oidText, so a constant has to be the canonical dotted form, without spaces or
// leading zeros. The two functions at the end convert the same text, one into a label for messages
// and the other into content octets.
inline constexpr std::string_view kRSAEncryption = "1.2.840.113549.1.1.1";
inline constexpr std::string_view kSHA256WithRSA = "1.2.840.113549.1.1.11";
inline constexpr std::string_view kSHA384WithRSA = "1.2.840.113549.1.1.12";
inline constexpr std::string_view kSHA512WithRSA = "1.2.840.113549.1.1.13";
// Unlike the three signature OIDs above, this one names no hash; pssParams reads the hash from the
// algorithm's parameters.
inline constexpr std::string_view kRSAPSS = "1.2.840.113549.1.1.10";
inline constexpr std::string_view kMGF1 = "1.2.840.113549.1.1.8";
inline constexpr std::string_view kSHA256 = "2.16.840.1.101.3.4.2.1";
inline constexpr std::string_view kSHA384 = "2.16.840.1.101.3.4.2.2";
inline constexpr std::string_view kSHA512 = "2.16.840.1.101.3.4.2.3";
inline constexpr std::string_view kECPublicKey = "1.2.840.10045.2.1";
inline constexpr std::string_view kECDSAWithSHA256 = "1.2.840.10045.4.3.2";
inline constexpr std::string_view kECDSAWithSHA384 = "1.2.840.10045.4.3.3";
inline constexpr std::string_view kECDSAWithSHA512 = "1.2.840.10045.4.3.4";
inline constexpr std::string_view kP256 = "1.2.840.10045.3.1.7";
inline constexpr std::string_view kP384 = "1.3.132.0.34";
inline constexpr std::string_view kP521 = "1.3.132.0.35";
// For ML-DSA the OID alone fixes the parameter set, and CheckSignatureFrom wants an issuer key of
// that same set.
inline constexpr std::string_view kMLDSA44 = "2.16.840.1.101.3.4.3.17";
inline constexpr std::string_view kMLDSA65 = "2.16.840.1.101.3.4.3.18";
inline constexpr std::string_view kMLDSA87 = "2.16.840.1.101.3.4.3.19";

inline constexpr std::string_view kExtSubjectKeyId = "2.5.29.14";
inline constexpr std::string_view kExtKeyUsage = "2.5.29.15";
inline constexpr std::string_view kExtSubjectAltName = "2.5.29.17";
inline constexpr std::string_view kExtBasicConstraints = "2.5.29.19";
inline constexpr std::string_view kExtAuthorityKeyId = "2.5.29.35";
inline constexpr std::string_view kExtExtKeyUsage = "2.5.29.37";

// A readable name for a known OID ("Ed25519", "sha1WithRSAEncryption"), else the dotted
// form itself.
std::string name(std::string_view oid);
// Dotted form -> OID content octets (for OIDs of this file, which are well-formed).
std::vector<uint8_t> encode(std::string_view oid);

}  // namespace kestrune::pki::oids

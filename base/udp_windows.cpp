// Winsock sockets arrive with the Windows engine; the portable code links against this.
#include "base/udp.h"

namespace kestrune::base {

const Error ErrNetClosed = Error::New("use of closed network connection");
const Error ErrConnRefused = Error::New("connection refused");
const Error ErrConnReset = Error::New("connection reset by peer");

namespace {
Error unavailable() { return Error::New("udp: not available in this build"); }
}  // namespace

Result<AddrPort> ResolveUDP(std::string_view host, uint16_t port) {
  if (auto lit = IPAddr::Parse(host)) return AddrPort{lit->Unmap(), port};
  return Fail(unavailable());
}

UDPSocket::~UDPSocket() = default;
Result<std::unique_ptr<UDPSocket>> UDPSocket::Listen(const AddrPort&) { return Fail(unavailable()); }
Result<std::unique_ptr<UDPSocket>> UDPSocket::Dial(const AddrPort&, std::optional<AddrPort>) { return Fail(unavailable()); }
Result<size_t> UDPSocket::Read(std::span<uint8_t>, const Context&, AddrPort*) { return Fail(unavailable()); }
Result<size_t> UDPSocket::ReadBatch(std::span<const std::span<uint8_t>>, std::span<size_t>, std::span<AddrPort>,
                                    const Context&) {
  return Fail(unavailable());
}
Error UDPSocket::Write(std::span<const uint8_t>, const std::optional<AddrPort>&) { return unavailable(); }
std::pair<size_t, Error> UDPSocket::WriteBatch(std::span<const std::span<const uint8_t>>,
                                               const std::optional<AddrPort>&) {
  return {0, unavailable()};
}
void UDPSocket::Close() { closed_.store(true); }
AddrPort UDPSocket::LocalAddr() const { return {}; }
Error UDPSocket::waitReadable(const Context&) { return unavailable(); }

}  // namespace kestrune::base

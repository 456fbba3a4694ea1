/*
 * Accepts TCP streams and gives each one a reader thread that checks the prefix, publishes the
 * stream in byAddr and passes its frames to the handlers until a read fails. Two locks split the
 * state: connsMu covers the list that owns the connections and their threads, mu the address map
 * used for replies. A finished reader marks its entry done, and the accept loop removes it at the
 * next connection. Close ends the accept loop first, then the readers.
 */
#include "engine/internal/ikev2/responder/tcp_front.h"

namespace kestrune::responder {

base::Result<std::unique_ptr<tcpFront>> tcpFront::Listen(const base::AddrPort& at, Handlers h, vlog::Logger log) {
  auto ln = base::TCPListener::Listen(at);
  if (!ln) return base::Fail(ln.error());
  return std::unique_ptr<tcpFront>(new tcpFront(std::move(*ln), std::move(h), std::move(log)));
}

tcpFront::~tcpFront() { Close(); }

void tcpFront::Start() {
  acceptor = std::jthread([this] { acceptLoop(); });
}

std::shared_ptr<ike::TCPStream> tcpFront::streamFor(const base::AddrPort& remote) const {
  std::shared_lock lk(mu);
  auto it = byAddr.find(remote);
  return it == byAddr.end() ? nullptr : it->second;
}

size_t tcpFront::Streams() const {
  std::shared_lock lk(mu);
  return byAddr.size();
}

void tcpFront::CloseIdle(base::Clock::time_point before,
                         const std::function<bool(const ike::TCPStream*)>& keep) {
  // keep runs with connsMu held, so it must not call CloseIdle or Close. Closing a stream just
  // makes its reader's ReadFrame fail; the list entry stays until reapDone.
  std::lock_guard lk(connsMu);
  for (auto& c : conns) {
    if (c.born < before && !c.done.load() && !keep(c.s.get())) c.s->Close();
  }
}

void tcpFront::reapDone() {
  conns.remove_if([](const conn& c) { return c.done.load(); });  // their readers have returned: joins at once
}

void tcpFront::acceptLoop() {
  for (;;) {
    auto c = l->Accept(base::Context());
    if (!c) {
      if (errors::Is(c.error(), base::ErrNetClosed)) return;
      log.Warnf("responder: TCP accept: %v", c.error());
      // Pausing keeps a lasting accept error from turning this loop into a busy spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    base::AddrPort from = (*c)->RemoteAddr();
    // An IPv4 peer seen as ::ffff:a.b.c.d is stored as plain a.b.c.d, the form streamFor expects.
    from.addr = from.addr.Unmap();
    std::lock_guard lk(connsMu);
    reapDone();
    if (closing) return;
    if (conns.size() >= kMaxStreams) {
      log.Warnf("responder: refusing a TCP stream from %s: %d streams open", from.String(), static_cast<int>(conns.size()));
      continue;  // the connection closes with its object
    }
    conn& cn = conns.emplace_back();
    cn.s = std::make_shared<ike::TCPStream>(std::move(*c));
    cn.from = from;
    // The reader keeps a pointer to its list element. std::list leaves elements in place on
    // insertion, on removal of others and on the swap in Close.
    cn.reader = std::jthread([this, p = &cn] { serve(p); });
  }
}

void tcpFront::serve(conn* c) {
  ike::TCPStream& s = *c->s;
  s.SetReadDeadline(base::Clock::now() + kPrefixTimeout);
  base::Error why = s.expectPrefix();
  // The deadline covers the prefix alone; an accepted stream may then stay silent until CloseIdle
  // ends it.
  s.SetReadDeadline(std::nullopt);
  if (why) {
    log.Debugf("responder: TCP stream from %s: %v", c->from.String(), why);
  } else {
    {
      std::unique_lock lk(mu);
      byAddr[c->from] = c->s;
    }
    log.Debugf("responder: TCP stream from %s", c->from.String());
    for (;;) {
      auto f = s.ReadFrame();
      if (!f) {
        why = f.error();
        break;
      }
      if (f->ike) {
        h.ike(f->msg, c->from);
      } else {
        h.esp(f->msg, c->from);
      }
    }
    {
      std::unique_lock lk(mu);
      byAddr.erase(c->from);
    }
    h.closed(c->s, c->from, why);
  }
  s.Close();
  c->done.store(true);
}

void tcpFront::Close() {
  l->Close();
  // Assigning an empty jthread joins the accept loop, so no connection can be added after the swap
  // below.
  acceptor = {};
  std::list<conn> all;
  {
    std::lock_guard lk(connsMu);
    closing = true;
    all.swap(conns);
  }
  for (auto& c : all) c.s->Close();
  all.clear();  // joins the readers
}

}  // namespace kestrune::responder

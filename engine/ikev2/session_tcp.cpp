// The session over one TCP stream (RFC 8229): IKE and ESP frames both ways, no keepalives.
#include "engine/ikev2/session.h"

namespace kestrune::ikev2 {

void session::streamReadLoop() {
  for (;;) {
    auto f = stream->ReadFrame();
    if (!f) {
      // A cut stream, a framing error or our own close: the session is over either way.
      if (!closing.load()) logger.Printf("ikev2: TCP stream read: %v", f.error());
      break;
    }
    if (f->ike) {
      ike->Deliver(ike::Bytes(f->msg.begin(), f->msg.end()));  // copied: the view is the reader's buffer
      continue;
    }
    pump_->HandleInbound(f->msg);  // decrypted in place in the reader's buffer
  }
  // Nothing more can be read or delimited: later writes (the goodbye) fail at once.
  stream->Close();
  end({});
  raiseDone();
}

void session::sendTCP(dataplane::ByteView esp) {
  base::Error e = stream->WriteESP(esp);
  if (!e || closing.load()) return;
  if (auto held = sendErrLog.Admit()) logger.Warnf("ikev2: ESP send error: %v%s", e, dataplane::heldBack(*held));
}

void session::sendBatchTCP(std::span<const dataplane::ByteView> esp) {
  base::Error e = stream->WriteESPBatch(esp);
  if (!e || closing.load()) return;
  // The stream is broken; the reader ends the session.
  if (auto held = sendErrLog.Admit()) logger.Warnf("ikev2: ESP batch send error: %v%s", e, dataplane::heldBack(*held));
}

}  // namespace kestrune::ikev2

// wincrypt.h needs windows.h before it.
#include <windows.h>

#include <wincrypt.h>

#include "engine/internal/pki/roots.h"

namespace kestrune::pki {

base::Result<std::vector<std::vector<uint8_t>>> systemRootDERs() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return base::Fail(base::Errorf("pki: open the ROOT certificate store: error {}", GetLastError()));
  std::vector<std::vector<uint8_t>> out;
  PCCERT_CONTEXT ctx = nullptr;
  // Each call frees the context passed in and returns the next one, so the loop needs no
  // CertFreeCertificateContext, and the DER has to be copied out before the next round.
  while ((ctx = CertEnumCertificatesInStore(store, ctx)) != nullptr) {
    if (ctx->dwCertEncodingType & X509_ASN_ENCODING)
      out.emplace_back(ctx->pbCertEncoded, ctx->pbCertEncoded + ctx->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return out;
}

}  // namespace kestrune::pki

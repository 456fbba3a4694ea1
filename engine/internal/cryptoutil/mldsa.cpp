#include "engine/internal/cryptoutil/mldsa.h"

namespace kestrune::cryptoutil {

MLDSASizes MLDSASizesOf(MLDSAParams p) {
  switch (p) {
    case MLDSAParams::MLDSA44:
      return {1312, 2560, 2420};
    case MLDSAParams::MLDSA65:
      return {1952, 4032, 3309};
    case MLDSAParams::MLDSA87:
      return {2592, 4896, 4627};
  }
  return {};
}

std::string_view MLDSAName(MLDSAParams p) {
  switch (p) {
    case MLDSAParams::MLDSA44:
      return "ML-DSA-44";
    case MLDSAParams::MLDSA65:
      return "ML-DSA-65";
    case MLDSAParams::MLDSA87:
      return "ML-DSA-87";
  }
  return "ML-DSA";
}

base::Result<MLDSAKeyPair> MLDSAGenerateKey(MLDSAParams) {
  return base::Fail(base::Error::New("cryptoutil: ml-dsa not implemented yet"));
}
base::Result<MLDSAKeyPair> MLDSAKeyFromSeed(MLDSAParams, ByteView) {
  return base::Fail(base::Error::New("cryptoutil: ml-dsa not implemented yet"));
}
base::Result<Bytes> MLDSASign(MLDSAParams, ByteView, ByteView, ByteView) {
  return base::Fail(base::Error::New("cryptoutil: ml-dsa not implemented yet"));
}
base::Result<Bytes> MLDSASignWith(MLDSAParams, ByteView, ByteView, ByteView, ByteView) {
  return base::Fail(base::Error::New("cryptoutil: ml-dsa not implemented yet"));
}
base::Result<void> MLDSAVerify(MLDSAParams, ByteView, ByteView, ByteView, ByteView) {
  return base::Fail(base::Error::New("cryptoutil: ml-dsa not implemented yet"));
}

}  // namespace kestrune::cryptoutil

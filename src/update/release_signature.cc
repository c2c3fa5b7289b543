// Signed releases: the keys the launcher trusts (code 102) and the signature step of the
// update sequence.  A run whose launcher gave keys fetches "NewVer.sig" right after the
// digest file and uses a server manifest only when one of its signatures verifies with
// one of the keys; anything else ends the run with detail 204 before a game file is
// fetched.  A run without keys never gets here beyond the one question.
#include <cstdint>
#include <string>
#include <vector>

#include "manifest/key_rules.h"
#include "platform/platform.h"
#include "support/signature.h"
#include "update/update_client.h"

namespace pw {

static_assert(kMaxSignatureFileBytes == PW_SIGNATURE_FILE_MAX, "the public header states the signature file's limit");

void UpdateClient2::AskTrustedKeys() {
  // One byte more than the host is told about keeps the text terminated when it fills
  // the whole buffer.
  std::vector<char> text(PW_TRUSTED_KEYS_SIZE + 1, '\0');
  Callback(PW_CODE_GET_TRUSTED_KEYS, text.data(),
           reinterpret_cast<char*>(static_cast<intptr_t>(PW_TRUSTED_KEYS_SIZE)));
  m_trustInput = ParseTrustedKeys(text.data(), &m_vecTrustedKeys);
}

bool UpdateClient2::CheckTrustInput() {
  if (m_trustInput.ok()) return true;
  // The launcher meant to check signatures: running unsigned instead would install
  // whatever the server sends.
  RefuseRelease("the launcher's trusted keys cannot be read: " + m_trustInput.message());
  return false;
}

bool UpdateClient2::FetchManifestSignature() {
  m_vecSignatures.clear();
  if (!DownloadFile(kManifestSignature, ExpectedFile(kMaxSignatureFileBytes))) {
    // The download's own failure has been reported; the host also learns why it matters.
    RefuseRelease(std::string(kManifestSignature) + " could not be downloaded");
    return false;
  }
  if (m_nState != PW_STATE_RUNNING) return false;  // stopped: not a refusal
  const std::string tmp = GamePath(kDownloadFile);
  // One byte more than a signature file may hold, so that a longer one is refused
  // rather than cut.
  char bytes[kMaxSignatureFileBytes + 1];
  int32_t count = sizeof bytes;
  Status s = ReadWholeFile(tmp.c_str(), bytes, &count);
  plat::DeleteFile(tmp.c_str());
  if (s.ok()) s = ParseSignatureFile(std::string_view(bytes, static_cast<size_t>(count)), &m_vecSignatures);
  if (!s.ok()) {
    RefuseRelease(std::string(kManifestSignature) + " is damaged (" + s.message() + ")");
    return false;
  }
  return true;
}

bool UpdateClient2::VerifyManifest(const char* fileName) {
  if (!ChecksSignatures()) return true;
  size_t key = 0;
  const Status s = VerifySignedFile(GamePath(fileName).c_str(), m_vecSignatures, m_vecTrustedKeys, &key);
  if (s.ok()) {
    WriteLog("Signature : %s verified with trusted key %d\n", kServerManifest, static_cast<int>(key) + 1);
    return true;
  }
  // Corrupt: no signature verifies.  Otherwise the manifest could not be read, or the
  // system cannot check signatures at all.
  RefuseRelease(s.IsCorrupt() ? std::string(kServerManifest) + " is not signed by a trusted key"
                              : std::string(kServerManifest) + " cannot be checked: " + s.message());
  return false;
}

void UpdateClient2::RefuseRelease(const std::string& reason) {
  const std::string text = "Release not trusted : " + reason + ".\n";
  LogAndSend(PW_DETAIL_RELEASE_NOT_TRUSTED, text.c_str());
  m_nState = PW_STATE_ABORTED;
}

}  // namespace pw

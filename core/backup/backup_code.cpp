/*
 * Passes both directions to the recovery-code codec and turns that codec's error into
 * BackupCodeError with its text unchanged, so callers meet one error type.
 */
#include "backup/backup_code.h"

#include "syncconf/recovery_code.h"

namespace qv::backup {
namespace {

BackupCodeError::Kind kind_of(sync::crypto::RecoveryCodeError::Kind kind) {
  using Recovery = sync::crypto::RecoveryCodeError::Kind;
  switch (kind) {
    case Recovery::BadChar: return BackupCodeError::Kind::BadChar;
    case Recovery::BadLength: return BackupCodeError::Kind::BadLength;
    // Falls out to the final return, which also gives the function a result after the switch.
    case Recovery::NonCanonical: break;
  }
  return BackupCodeError::Kind::NonCanonical;
}

}  // namespace

std::string encode_backup_code(const BackupKey& key) { return sync::crypto::encode_recovery_code(key); }

BackupKey decode_backup_code(std::string_view code) {
  try {
    return sync::crypto::decode_recovery_code(code);
  } catch (const sync::crypto::RecoveryCodeError& e) {
    throw BackupCodeError(kind_of(e.kind()), e.what());
  }
}

}  // namespace qv::backup

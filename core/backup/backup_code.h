// The backup code: the 32-byte backup key as the user writes it down and types it back, in the
// recovery-code form: Crockford base32 (digits and upper-case letters without I, L, O, U) of the
// 256 bits followed by 4 zero bits, 52 characters in 13 groups of 4 joined by "-". The codec is the
// recovery code's (syncconf/recovery_code.h); this module keeps its own error type.
#pragma once

#include <string>
#include <string_view>

#include "backup/format.h"
#include "base/error.h"

namespace qv::backup {

class BackupCodeError : public Error {
 public:
  enum class Kind { BadChar, BadLength, NonCanonical };
  BackupCodeError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

std::string encode_backup_code(const BackupKey& key);

// Skips spaces and "-" (nothing else), reads the rest case-insensitively, also taking "O" for 0 and
// "I" or "L" for 1. Throws BackupCodeError, in the order met: "恢复码含无效字符「{}」",
// "恢复码长度不对(有效字符 {} 个,应为 52 个)" (reported at the 53rd valid character),
// "恢复码校验不过,请核对最后一组".
BackupKey decode_backup_code(std::string_view code);

}  // namespace qv::backup

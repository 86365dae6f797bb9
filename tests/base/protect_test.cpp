/*
 * Seals and opens a 32-byte secret through a key-file protector, a fake one, and the free
 * functions that use an installed protector. Protecting creates the key file when it is missing;
 * unprotecting only reads it, and gives nullopt for bytes that do not open. A key file of the
 * wrong length makes both throw Error. A sealed value is a nonce, the ciphertext and a tag, so it
 * is 40 bytes longer than the secret. The installed protector is shared by the whole process, so
 * its test clears it again at the end.
 */
#include "base/platform/protect.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/error.h"
#include "util/file_mode.h"
#include "util/temp_dir.h"

namespace qv::platform {
namespace {

using Bytes = std::vector<uint8_t>;

// The bytes run from 0xA0 to 0xBF, a sequence distinct enough to be searched for in sealed output.
const Bytes kSecret = [] {
  Bytes b(32);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xA0 + i);
  return b;
}();

using test::mode_of;

TEST(Protect, KeyFileIsCreatedPrivateOnFirstProtectionAndKept) {
  test::TempDir dir;
  // Neither config nor app exists yet, so the first protection has to make the directories as well
  // as the key.
  auto key_file = dir.path() / "config" / "app" / std::string(kKeyFileName);
  auto protector = key_file_protector(key_file);

  Bytes sealed = protector->protect(kSecret);
  ASSERT_EQ(sealed.size(), 24 + 32 + 16);  // nonce, ciphertext, tag
  EXPECT_EQ(std::filesystem::file_size(key_file), 32u);
  EXPECT_EQ(mode_of(key_file), 0600u);
  EXPECT_EQ(mode_of(key_file.parent_path()), 0700u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(key_file.parent_path()), {}), 1)
      << "no temporary file is left beside the key";

  EXPECT_NE(protector->protect(kSecret), sealed) << "every protection draws a fresh nonce";
  EXPECT_EQ(protector->unprotect(sealed), kSecret);
  // A later start reads the same key from the file.
  EXPECT_EQ(key_file_protector(key_file)->unprotect(sealed), kSecret);
  // Another user's key (another file) opens nothing.
  EXPECT_EQ(key_file_protector(dir.file("other.key"))->protect(kSecret).size(), sealed.size());
  // The line above has already created other.key, so this fails because of a wrong key and not a
  // missing one.
  EXPECT_EQ(key_file_protector(dir.file("other.key"))->unprotect(sealed), std::nullopt);
}

TEST(Protect, AlteredOrForeignBytesDoNotOpen) {
  test::TempDir dir;
  auto protector = key_file_protector(dir.file("k"));
  const Bytes sealed = protector->protect(kSecret);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Flips the lowest bit of one byte in a copy. With 72 sealed bytes, 0 falls in the nonce, 30 in
  // the ciphertext (24 to 55) and 71 in the tag.
  auto flipped = [&](size_t at) {
    Bytes b = sealed;
    b[at] ^= 1;
    return b;
  };
  // The 39-byte case is one short of nonce plus tag (24 + 16), so it cannot even hold an empty
  // secret.
  const Case cases[] = {
      {"nonce byte", flipped(0)},
      {"ciphertext byte", flipped(30)},
      {"tag byte", flipped(sealed.size() - 1)},
      {"truncated", Bytes(sealed.begin(), sealed.end() - 1)},
      {"shorter than nonce and tag", Bytes(39, 0)},
      {"empty", {}},
      {"fake form", fake_protector()->protect(kSecret)},
  };
  for (const auto& c : cases) EXPECT_EQ(protector->unprotect(c.bytes), std::nullopt) << c.name;
  EXPECT_EQ(protector->unprotect(sealed), kSecret);
}

TEST(Protect, UnprotectingNeverCreatesAKey) {
  test::TempDir dir;
  auto key_file = dir.file("k");
  // Sealed under another key file, so the input is well formed and only the key at k is missing.
  Bytes sealed = key_file_protector(dir.file("first"))->protect(kSecret);
  EXPECT_EQ(key_file_protector(key_file)->unprotect(sealed), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(key_file));
}

TEST(Protect, DamagedKeyFileIsRefusedAndLeftAlone) {
  test::TempDir dir;
  auto key_file = dir.file("k");
  std::ofstream(key_file, std::ios::binary) << std::string(31, 'x');
  auto protector = key_file_protector(key_file);
  try {
    protector->protect(kSecret);
    FAIL() << "a 31-byte key file must not be used";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "本机密钥文件 " + key_file.string() + " 已损坏(长度不是 32 字节)");
  }
  // 72 bytes is the length of a sealed 32-byte secret, so the input's size gives no reason to
  // refuse it before the key is read.
  EXPECT_THROW(protector->unprotect(Bytes(72, 0)), Error);
  EXPECT_EQ(std::filesystem::file_size(key_file), 31u) << "a damaged key is never replaced";
}

TEST(Protect, FakeRoundTripsWithTheRealFormsLength) {
  auto fake = fake_protector();
  Bytes sealed = fake->protect(kSecret);
  EXPECT_EQ(sealed.size(), kSecret.size() + 40);
  EXPECT_EQ(std::search(sealed.begin(), sealed.end(), kSecret.begin(), kSecret.end()), sealed.end())
      << "the plain bytes do not appear";
  EXPECT_EQ(fake->unprotect(sealed), kSecret);
  // Without its first byte the value no longer has the fake's form, and the answer is nullopt, not
  // wrong bytes.
  EXPECT_EQ(fake->unprotect(Bytes(sealed.begin() + 1, sealed.end())), std::nullopt);
}

TEST(Protect, InstalledProtectorServesTheFreeFunctions) {
  set_protector(nullptr);
  EXPECT_FALSE(run_catching_panic([] { protect(kSecret); })) << "protection before start-up configured it is a bug";

  test::TempDir dir;
  use_key_file(dir.file("k"));
  Bytes sealed = protect(kSecret);
  EXPECT_EQ(unprotect(sealed), kSecret);
  // A separate protector on the same file opens the value, so the free functions really used that
  // key.
  EXPECT_EQ(key_file_protector(dir.file("k"))->unprotect(sealed), kSecret);
  set_protector(nullptr);
}

}  // namespace
}  // namespace qv::platform

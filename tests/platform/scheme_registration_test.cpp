// Registering the program as the handler of its links, in temporary XDG folders.
#include "platform/scheme_registration.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "util/temp_dir.h"

namespace qv::platform {
namespace {

// A missing file reads as an empty string, so a comparison with expected text fails instead of
// throwing.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class SchemeRegistrationTest : public ::testing::Test {
 protected:
  // New entries go to the data folder, while the system folder is only looked at for an installed
  // one. The program path contains a space, so the Exec line has to quote it.
  SchemeRegistration where() {
    return {dir_.file("data"), {dir_.file("system")}, dir_.file("config"), "/opt/my apps/quorvel", "quorvel"};
  }
  std::filesystem::path list() { return dir_.file("config") / "mimeapps.list"; }
  std::filesystem::path entry() { return dir_.file("data") / "applications" / "quorvel.desktop"; }
  test::TempDir dir_;
};

TEST_F(SchemeRegistrationTest, WritesTheEntryAndTheDefaultOnce) {
  // A result that tests false means success, here and in the calls below.
  ASSERT_FALSE(register_url_scheme(where()));
  EXPECT_NE(read_file(entry()).find("Exec=\"/opt/my apps/quorvel\" %u\n"), std::string::npos);
  EXPECT_NE(read_file(entry()).find("MimeType=x-scheme-handler/quorvel;\n"), std::string::npos);
  EXPECT_EQ(read_file(list()), "[Default Applications]\nx-scheme-handler/quorvel=quorvel.desktop\n");
  // A second registration finds its own default in place and must not add the line again.
  ASSERT_FALSE(register_url_scheme(where()));
  EXPECT_EQ(read_file(list()), "[Default Applications]\nx-scheme-handler/quorvel=quorvel.desktop\n");
}

TEST_F(SchemeRegistrationTest, KeepsTheUsersChoiceAndAnInstalledEntry) {
  std::filesystem::create_directories(dir_.file("system") / "applications");
  std::ofstream(dir_.file("system") / "applications" / "quorvel.desktop") << "[Desktop Entry]\n";
  std::filesystem::create_directories(dir_.file("config"));
  const std::string chosen =
      "[Added Associations]\ntext/plain=a.desktop\n[Default Applications]\nx-scheme-handler/quorvel=other.desktop\n";
  // The temporary stream closes at the end of the statement, so the text is on disk before
  // registration reads it.
  std::ofstream(list()) << chosen;
  ASSERT_FALSE(register_url_scheme(where()));
  EXPECT_EQ(read_file(list()), chosen);
  EXPECT_FALSE(std::filesystem::exists(entry()));  // the package's entry serves

  // The group may come twice: a choice in the second is the user's too.
  const std::string twice = "[Default Applications]\ntext/html=b.desktop\n" + chosen;
  // The first group lacks the scheme and the second has it. Code that looked at the first group
  // alone would add quorvel.desktop there and override the choice.
  std::ofstream(list()) << twice;
  ASSERT_FALSE(register_url_scheme(where()));
  EXPECT_EQ(read_file(list()), twice);

  // With no choice for the scheme, the new line joins the end of the existing group. Appended to
  // the end of the file it would fall under Added Associations and set no default.
  std::ofstream(list()) << "[Default Applications]\ntext/html=b.desktop\n[Added Associations]\nx=y\n";
  ASSERT_FALSE(register_url_scheme(where()));
  EXPECT_EQ(read_file(list()),
            "[Default Applications]\ntext/html=b.desktop\nx-scheme-handler/quorvel=quorvel.desktop\n"
            "[Added Associations]\nx=y\n");
}

}  // namespace
}  // namespace qv::platform

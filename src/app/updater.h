// The self-update: the page's check, download and install of a signed new version.
//
// The manifest at the configured address is a JSON object:
//   {"version": "0.2.0", "notes": "…", "pub_date": "2026-12-01T00:00:00Z",
//    "url": "https://…/quorvel-0.2.0", "signature": "<base64 of the minisign signature file>"}
// ("notes" and "pub_date" may be absent). An update exists only when its version is greater than the
// running one; an equal or older version is never installed (no downgrade). A download is kept only
// when its signature verifies under the configured key, and installing writes it beside the
// executable (a temporary file in the same folder, fsync, rename over the executable, fsync of the
// folder), so a failure at any point leaves the old executable whole. The process then restarts.
//
// Failure texts go to the page unchanged; the page puts its own "检查更新失败:" or "更新失败:" before
// them. A transport failure reads in the program's own words, the transport's raw detail after them
// in brackets: "没有网络连接(Could not resolve host: …)".
//
// Threads: check, download and install block (network, disk) and run off the main thread; the
// last checked update and the verified download are guarded by the updater's own mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/config.h"

namespace qv::platform {
struct PageCall;
class PageReply;
class FetchError;
}  // namespace qv::platform

namespace qv::app {

struct App;

struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string date;
  std::string url;
  std::string signature;  // the signature file's text
};

// The manifest's body as an update offer against the running version `current` (kept as
// current_version; whether the offer is newer is not decided here): version and url required,
// notes and pub_date optional (null counts as absent), all texts; signature the base64 of the
// signature file. Throws qv::Error with the page's text.
UpdateInfo parse_manifest(std::string_view body, const std::string& current);

// What a download reports, in order: started (with the length when the server gave one), chunks,
// finished.
struct DownloadEvents {
  std::function<void(std::optional<uint64_t> length)> started;
  std::function<void(size_t bytes)> chunk;
  std::function<void()> finished;
};

class Updater {
 public:
  // executable: the file an install replaces (the running program's, in tests a file of a temp dir).
  Updater(UpdaterSettings settings, std::string current_version, std::filesystem::path executable);

  // The newer version the manifest offers, or none. Throws qv::Error.
  std::optional<UpdateInfo> check();
  // Downloads the last checked update (checking first when there is none) and keeps it once its
  // signature verifies. Throws qv::Error; nothing is kept then.
  UpdateInfo download(const DownloadEvents& events);
  // Writes the kept download over the executable. Throws qv::Error; the old file stays.
  void install();

  const std::filesystem::path& executable() const { return executable_; }

 private:
  UpdaterSettings settings_;
  std::string current_version_;
  std::filesystem::path executable_;
  std::mutex mutex_;
  std::optional<UpdateInfo> checked_;             // guarded by mutex_
  std::optional<std::vector<uint8_t>> verified_;  // guarded by mutex_; the download of checked_
};

// A failed fetch in the program's own words: the kind of failure, then the raw detail in brackets.
std::string transfer_failure_text(const platform::FetchError& error);

// The running program's executable (/proc/self/exe).
std::filesystem::path current_executable();

// Replaces the process with `executable` started with `argv` (argv[0] first). Returns only on failure.
void restart_process(const std::filesystem::path& executable, const std::vector<std::string>& argv);

// The page's "plugin:updater|check", "|download", "|install" and "|download_and_install": the work
// runs on a thread of its own; the progress of a download goes to the calling window as the event
// "updater://download-progress" with {"event":"Started","content_length":n|null},
// {"event":"Progress","chunk_length":n} and {"event":"Finished"}; a successful install answers and
// then restarts the program. REQUIRES: main thread.
void run_updater_operation(App& app, const platform::PageCall& call, const std::shared_ptr<platform::PageReply>& reply);

}  // namespace qv::app

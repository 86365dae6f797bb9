#include "app/clipboard.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "base/util/base64.h"

namespace qv::app {

namespace {

constexpr const char* kNoText = "剪贴板里没有文本";
constexpr const char* kEmptyPicture = R"({"width":0,"height":0,"rgba":""})";
constexpr const char* kTooManyReads = "剪贴板图的读取排满了,稍后再粘贴";

std::string picture_json(const platform::ClipboardImage& image) {
  nlohmann::ordered_json value = {
      {"width", image.width}, {"height", image.height}, {"rgba", util::base64_encode(image.rgba)}};
  return value.dump();
}

// The width and height in a PNG file's header (the signature, then the IHDR chunk); none for
// anything else.
std::optional<std::pair<uint32_t, uint32_t>> png_size(const std::string& file) {
  using namespace std::string_view_literals;
  static constexpr std::string_view kSignature = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR"sv;  // 16 bytes
  if (file.size() < 33 || std::string_view(file).substr(0, kSignature.size()) != kSignature) return std::nullopt;
  const auto word = [&](size_t at) {
    uint32_t n = 0;
    for (size_t k = 0; k < 4; ++k) n = (n << 8) | static_cast<uint8_t>(file[at + k]);
    return n;
  };
  const uint32_t width = word(16), height = word(20);
  if (width == 0 || height == 0 || width > 0x7fffffffu || height > 0x7fffffffu) return std::nullopt;
  return std::pair{width, height};
}

// Whose turn it is: held by every step of one picture read (the shell's callbacks, the encoding
// thread); when the last step lets go, the read has ended and the window's next read starts.
class Turn {
 public:
  Turn(std::function<void()> next, platform::Shell& shell) : next_(std::move(next)), shell_(shell) {}
  ~Turn() {
    try {
      shell_.post(std::move(next_));
    } catch (const std::exception& e) {
      log_warn(fmt::format("剪贴板图:下一次读取没能排上:{}", e.what()));
    }
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

 private:
  std::function<void()> next_;
  platform::Shell& shell_;
};
using TurnRef = std::shared_ptr<Turn>;

// Runs step; the text of its failure, none when it finished. A panic (its hook has reported it) is
// logged with its text and its mark cleared here: it ends only the read.
template <class Step>
std::optional<std::string> failure_of(Step&& step) {
  try {
    step();
    return std::nullopt;
  } catch (const Panic& p) {
    clear_panicking();
    log_warn(fmt::format("读剪贴板图的线程因 panic 结束:{}", p.what()));
    return std::string(p.what());
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

// A screen-sized picture is megabytes of text: encoded on a thread of its own, and the reply
// carries the answer back to the main thread.
template <class Encode>
void resolve_off_main_thread(const platform::PageReplyRef& reply, TurnRef turn, Encode encode) {
  std::thread([reply, turn = std::move(turn), encode = std::move(encode)] {
    const auto failure = failure_of([&] { reply->resolve(encode()); });
    if (!failure) return;
    if (const auto again = failure_of([&] { reply->reject(fmt::format("读剪贴板图失败:{}", *failure)); })) {
      log_warn(fmt::format("读剪贴板图:拒绝也失败了:{}", *again));
    }
  }).detach();
}

void read_rgba_picture(platform::Shell& shell, const platform::PageReplyRef& reply, TurnRef turn) {
  shell.read_clipboard_image([reply, turn = std::move(turn)](std::optional<platform::ClipboardImage> image) {
    if (!image) {
      reply->resolve(kEmptyPicture);
      return;
    }
    resolve_off_main_thread(reply, turn, [image = std::move(*image)] { return picture_json(image); });
  });
}

void read_picture(platform::Shell& shell, const platform::PageReplyRef& reply, PictureForm form, TurnRef turn) {
  if (form == PictureForm::Rgba) {
    read_rgba_picture(shell, reply, std::move(turn));
    return;
  }
  platform::Shell* on = &shell;
  shell.read_clipboard_png([on, reply, turn = std::move(turn)](std::optional<std::string> file) {
    const auto size = file ? png_size(*file) : std::nullopt;
    if (!size) {
      read_rgba_picture(*on, reply, turn);
      return;
    }
    resolve_off_main_thread(reply, turn, [size = *size, file = std::move(*file)] {
      nlohmann::ordered_json value = {{"width", size.first},
                                      {"height", size.second},
                                      {"png", util::base64_encode({reinterpret_cast<const uint8_t*>(file.data()), file.size()})}};
      return value.dump();
    });
  });
}

}  // namespace

// Each window's reads, the one running first. Main thread only.
struct ClipboardPictureReads::Queues : std::enable_shared_from_this<Queues> {
  struct Waiting {
    PictureForm form;
    platform::PageReplyRef reply;
  };

  explicit Queues(platform::Shell& s) : shell(s) {}

  // Starts the window's first read; reads of gone pages are answered and dropped.
  void start_first(const std::string& label) {
    const auto found = windows.find(label);
    if (found == windows.end()) return;
    std::deque<Waiting>& waiting = found->second;
    while (!waiting.empty() && waiting.front().reply->page_gone()) {
      waiting.front().reply->reject(platform::kPageGoneText);
      waiting.pop_front();
    }
    if (waiting.empty()) {
      windows.erase(found);
      return;
    }
    auto turn = std::make_shared<Turn>([self = shared_from_this(), label] { self->finished(label); }, shell);
    read_picture(shell, waiting.front().reply, waiting.front().form, std::move(turn));
  }

  void finished(const std::string& label) {
    const auto found = windows.find(label);
    if (found == windows.end()) return;
    found->second.pop_front();
    start_first(label);
  }

  platform::Shell& shell;
  std::map<std::string, std::deque<Waiting>> windows;
};

ClipboardPictureReads::ClipboardPictureReads(platform::Shell& shell) : queues_(std::make_shared<Queues>(shell)) {}
ClipboardPictureReads::~ClipboardPictureReads() = default;

void ClipboardPictureReads::read(const std::string& label, PictureForm form, const platform::PageReplyRef& reply) {
  std::deque<Queues::Waiting>& waiting = queues_->windows[label];  // a window's own label, from the shell
  if (waiting.size() > kMaxWaitingPictureReads) {
    reply->reject(kTooManyReads);
    return;
  }
  waiting.push_back({form, reply});
  if (waiting.size() == 1) queues_->start_first(label);
}

void read_clipboard_text(platform::Shell& shell, const platform::PageReplyRef& reply) {
  shell.read_clipboard_text([reply](std::optional<std::string> text) {
    if (!text) {
      reply->reject(kNoText);
      return;
    }
    reply->resolve(nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
}

void write_clipboard_image(platform::Shell& shell, int width, int height, const std::string& rgba_base64) {
  if (width <= 0 || height <= 0) throw Error(fmt::format("剪贴板图尺寸不对:{}×{}", width, height));
  platform::ClipboardImage image{width, height, {}};
  try {
    image.rgba = util::base64_decode(rgba_base64);
  } catch (const util::Base64Error& e) {
    throw Error(fmt::format("剪贴板图的像素不是 base64:{}", e.what()));
  }
  if (image.rgba.size() / 4 != static_cast<uint64_t>(width) * static_cast<uint64_t>(height) ||
      image.rgba.size() % 4 != 0) {
    throw Error(fmt::format("剪贴板图尺寸对不上:{}×{} 却有 {} 字节", width, height, image.rgba.size()));
  }
  shell.write_clipboard_image(image);
}

}  // namespace qv::app

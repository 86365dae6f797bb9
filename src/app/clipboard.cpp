#include "app/clipboard.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/util/base64.h"

namespace qv::app {

namespace {

constexpr const char* kNoText = "剪贴板里没有文本";
constexpr const char* kEmptyPicture = R"({"width":0,"height":0,"rgba":""})";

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

// A screen-sized picture is megabytes of text: encoded on a thread of its own, and the reply
// carries the answer back to the main thread.
template <class Encode>
void resolve_off_main_thread(const platform::PageReplyRef& reply, Encode encode) {
  std::thread([reply, encode = std::move(encode)] {
    try {
      reply->resolve(encode());
    } catch (const std::exception& e) {
      reply->reject(fmt::format("读剪贴板图失败:{}", e.what()));
    }
  }).detach();
}

void read_rgba_picture(platform::Shell& shell, const platform::PageReplyRef& reply) {
  shell.read_clipboard_image([reply](std::optional<platform::ClipboardImage> image) {
    if (!image) {
      reply->resolve(kEmptyPicture);
      return;
    }
    resolve_off_main_thread(reply, [image = std::move(*image)] { return picture_json(image); });
  });
}

}  // namespace

void read_clipboard_text(platform::Shell& shell, const platform::PageReplyRef& reply) {
  shell.read_clipboard_text([reply](std::optional<std::string> text) {
    if (!text) {
      reply->reject(kNoText);
      return;
    }
    reply->resolve(nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  });
}

void read_clipboard_image(platform::Shell& shell, const platform::PageReplyRef& reply, PictureForm form) {
  if (form == PictureForm::Rgba) {
    read_rgba_picture(shell, reply);
    return;
  }
  platform::Shell* on = &shell;
  shell.read_clipboard_png([on, reply](std::optional<std::string> file) {
    const auto size = file ? png_size(*file) : std::nullopt;
    if (!size) {
      read_rgba_picture(*on, reply);
      return;
    }
    resolve_off_main_thread(reply, [size = *size, file = std::move(*file)] {
      nlohmann::ordered_json value = {{"width", size.first},
                                      {"height", size.second},
                                      {"png", util::base64_encode({reinterpret_cast<const uint8_t*>(file.data()), file.size()})}};
      return value.dump();
    });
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

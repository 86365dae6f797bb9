#include "app/clipboard.h"

#include <thread>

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

void read_clipboard_image(platform::Shell& shell, const platform::PageReplyRef& reply) {
  shell.read_clipboard_image([reply](std::optional<platform::ClipboardImage> image) {
    if (!image) {
      reply->resolve(kEmptyPicture);
      return;
    }
    // A screen-sized picture is tens of megabytes of text: encoded on a thread of its own, and the
    // reply carries the answer back to the main thread.
    std::thread([reply, image = std::move(*image)] {
      try {
        reply->resolve(picture_json(image));
      } catch (const std::exception& e) {
        reply->reject(fmt::format("读剪贴板图失败:{}", e.what()));
      }
    }).detach();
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

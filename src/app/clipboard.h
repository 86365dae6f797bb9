// The page's clipboard operations on the system clipboard: "plugin:clipboard|read_text",
// "|read_image" and "|write_image".
//
// Answers, as the pages read them:
//   read_text    the clipboard's text as a JSON string; refused "剪贴板里没有文本" when it holds none
//   read_image   {"width": w, "height": h, "rgba": base64 of w × h × 4 bytes, rows top to bottom,
//                R G B A}; a clipboard without a picture answers the empty picture
//                {"width": 0, "height": 0, "rgba": ""}, which the pages read as "no picture".
//                With {"format": "png"} an owner that offers a PNG file is answered with that file
//                as it came, {"width": w, "height": h, "png": base64 of the file} (its size read
//                from its header, nothing decoded); any other picture in the form above. A
//                screenshot's pixels are eight to twelve times its PNG: the answer a page waits for
//                after Ctrl+V is that much shorter, and the page decodes and encodes nothing.
//   write_image  takes the same three members and puts the picture on the clipboard (other programs
//                read it as PNG); refused when the members do not describe one picture
// The reads answer when the clipboard's owner has, never holding up the main loop; a large picture is
// encoded off the main thread. A window's picture reads run one at a time: the next waits for the
// one before it, so that a window holds at most one picture and its encoding at once.
#pragma once

#include <memory>
#include <string>

#include "platform/shell.h"

namespace qv::app {

// REQUIRES: main thread (all).
void read_clipboard_text(platform::Shell& shell, const platform::PageReplyRef& reply);
enum class PictureForm { Rgba, PngWhenOffered };
// Throws qv::Error with the refusal text; the clipboard is then unchanged.
void write_clipboard_image(platform::Shell& shell, int width, int height, const std::string& rgba_base64);

// The picture reads of the windows, each window's in turn. A read waiting for its turn whose page
// has gone is answered kPageGoneText without reading; a window with kMaxWaitingPictureReads reads
// waiting refuses the next. A panic while a read is encoded or answered ends that read only: it is
// logged, its mark cleared, the read refused "读剪贴板图失败:{text}", and the next one runs.
inline constexpr size_t kMaxWaitingPictureReads = 8;
class ClipboardPictureReads {
 public:
  explicit ClipboardPictureReads(platform::Shell& shell);
  ~ClipboardPictureReads();
  ClipboardPictureReads(const ClipboardPictureReads&) = delete;
  ClipboardPictureReads& operator=(const ClipboardPictureReads&) = delete;

  // REQUIRES: main thread.
  void read(const std::string& label, PictureForm form, const platform::PageReplyRef& reply);

 private:
  struct Queues;
  std::shared_ptr<Queues> queues_;  // shared with the reads running, which may outlive this
};

}  // namespace qv::app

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
// encoded off the main thread.
#pragma once

#include <string>

#include "platform/shell.h"

namespace qv::app {

// REQUIRES: main thread (all three).
void read_clipboard_text(platform::Shell& shell, const platform::PageReplyRef& reply);
enum class PictureForm { Rgba, PngWhenOffered };
void read_clipboard_image(platform::Shell& shell, const platform::PageReplyRef& reply,
                          PictureForm form = PictureForm::Rgba);
// Throws qv::Error with the refusal text; the clipboard is then unchanged.
void write_clipboard_image(platform::Shell& shell, int width, int height, const std::string& rgba_base64);

}  // namespace qv::app

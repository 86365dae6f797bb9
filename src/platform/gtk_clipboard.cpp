#include "platform/gtk_clipboard_int.h"

#include <gtk/gtk.h>

#include <cstring>
#include <iterator>
#include <memory>

#include "base/error.h"
#include "base/log.h"

namespace qv::platform::gtk_clipboard {

namespace {

using TextDone = std::function<void(std::optional<std::string>)>;
using ImageDone = std::function<void(std::optional<ClipboardImage>)>;

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

// GTK calls back from C: nothing may unwind through it.
template <class Done, class Value>
void answer(Done& done, Value value) {
  try {
    run_catching_panic([&] { done(std::move(value)); });
  } catch (const std::exception& e) {
    log_warn(std::string("剪贴板:") + e.what());
  }
}

// A pixbuf's rows carry padding (the rowstride) and may have no alpha: copied into tight RGBA rows.
std::optional<ClipboardImage> rgba_of(GdkPixbuf* pixbuf) {
  if (!pixbuf || gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(pixbuf) != 8) {
    return std::nullopt;
  }
  const int width = gdk_pixbuf_get_width(pixbuf);
  const int height = gdk_pixbuf_get_height(pixbuf);
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  if (width <= 0 || height <= 0 || channels != (alpha ? 4 : 3)) return std::nullopt;
  const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf);
  ClipboardImage image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  uint8_t* out = image.rgba.data();
  for (int y = 0; y < height; ++y) {
    const guint8* row = pixels + y * stride;
    if (alpha) {
      std::memcpy(out, row, static_cast<size_t>(width) * 4);
      out += static_cast<size_t>(width) * 4;
      continue;
    }
    for (int x = 0; x < width; ++x, row += 3) {
      *out++ = row[0];
      *out++ = row[1];
      *out++ = row[2];
      *out++ = 255;
    }
  }
  return image;
}

// The names text is offered under, asked for in turn until one answers: GTK's own text request
// stops before TEXT and a bare text/plain, which some owners offer alone.
constexpr const char* kTextTargets[] = {"text/plain;charset=utf-8", "UTF8_STRING", "COMPOUND_TEXT", "STRING",
                                        "TEXT", "text/plain"};

bool names_its_encoding(GdkAtom type) {
  return type == GDK_TARGET_STRING || type == gdk_atom_intern_static_string("UTF8_STRING") ||
         type == gdk_atom_intern_static_string("COMPOUND_TEXT");
}

// A selection's text. STRING, UTF8_STRING and COMPOUND_TEXT say their encoding, and GTK decodes them;
// other types (TEXT, a bare text/plain, or whatever an owner answers with) are taken as UTF-8 when
// their bytes are, as every current system writes them, else as Latin-1.
std::optional<std::string> text_of(GtkSelectionData* selection) {
  if (!selection || gtk_selection_data_get_length(selection) <= 0) return std::nullopt;
  if (names_its_encoding(gtk_selection_data_get_data_type(selection))) {
    guchar* decoded = gtk_selection_data_get_text(selection);
    if (!decoded) return std::nullopt;
    std::string text(reinterpret_cast<const char*>(decoded));
    g_free(decoded);
    return text;
  }
  const auto* bytes = reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
  const auto length = static_cast<gssize>(gtk_selection_data_get_length(selection));
  if (!bytes) return std::nullopt;
  if (g_utf8_validate(bytes, length, nullptr)) return std::string(bytes, static_cast<size_t>(length));
  gsize written = 0;
  gchar* converted = g_convert(bytes, length, "UTF-8", "ISO-8859-1", nullptr, &written, nullptr);
  if (!converted) return std::nullopt;
  std::string text(converted, written);
  g_free(converted);
  return text;
}

struct TextRequest {
  TextDone done;
  size_t next = 0;
};

void request_text(std::unique_ptr<TextRequest> request) {
  if (request->next == std::size(kTextTargets)) {
    answer(request->done, std::optional<std::string>());
    return;
  }
  const char* target = kTextTargets[request->next++];
  gtk_clipboard_request_contents(
      clipboard(), gdk_atom_intern_static_string(target),
      [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
        std::unique_ptr<TextRequest> pending(static_cast<TextRequest*>(data));
        std::optional<std::string> text = text_of(selection);
        if (text && !text->empty()) {
          answer(pending->done, std::move(text));
          return;
        }
        request_text(std::move(pending));
      },
      request.release());
}

}  // namespace

void read_text(TextDone done) { request_text(std::make_unique<TextRequest>(TextRequest{std::move(done)})); }

void read_image(ImageDone done) {
  gtk_clipboard_request_image(
      clipboard(),
      [](GtkClipboard*, GdkPixbuf* pixbuf, gpointer data) {
        std::unique_ptr<ImageDone> pending(static_cast<ImageDone*>(data));
        answer(*pending, rgba_of(pixbuf));
      },
      new ImageDone(std::move(done)));
}

void read_png(TextDone done) {
  gtk_clipboard_request_contents(
      clipboard(), gdk_atom_intern_static_string("image/png"),
      [](GtkClipboard*, GtkSelectionData* selection, gpointer data) {
        std::unique_ptr<TextDone> pending(static_cast<TextDone*>(data));
        const gint length = selection ? gtk_selection_data_get_length(selection) : -1;
        const guchar* bytes = selection ? gtk_selection_data_get_data(selection) : nullptr;
        answer(*pending, length > 0 && bytes ? std::optional<std::string>(std::in_place, reinterpret_cast<const char*>(bytes),
                                                                          static_cast<size_t>(length))
                                             : std::nullopt);
      },
      new TextDone(std::move(done)));
}

void write_image(const ClipboardImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, image.width, image.height,
                                                image.width * 4);
  g_bytes_unref(bytes);
  gtk_clipboard_set_image(clipboard(), pixbuf);  // GTK keeps its own reference while it owns the clipboard
  g_object_unref(pixbuf);
}

}  // namespace qv::platform::gtk_clipboard

/*
 * Serves a string held in memory as a GIO input stream. answer_stream_new moves the text into the
 * object, reads copy it out piece by piece while offset advances, and finalize frees it. The async
 * read does the same copy at once and delivers the count through a GTask.
 */
#include "platform/answer_stream.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace qv::platform {

namespace {

struct AnswerStream {
  // Must stay the first member: the casts between AnswerStream, GInputStream and GObject rely on a
  // shared address.
  GInputStream parent;
  // Owned raw pointer, since GObject runs no C++ constructors or destructors on the instance.
  std::string* text;
  size_t offset;
};

struct AnswerStreamClass {
  GInputStreamClass parent_class;
};

GType answer_stream_get_type();
G_DEFINE_TYPE(AnswerStream, answer_stream, G_TYPE_INPUT_STREAM)

gssize answer_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError**) {
  auto* self = reinterpret_cast<AnswerStream*>(stream);
  // With 10 bytes left and a larger count and piece limit, n is 10; the next call gives 0, which
  // GIO reads as end of stream.
  size_t n = std::min({count, kAnswerStreamPiece, self->text->size() - self->offset});
  std::memcpy(buffer, self->text->data() + self->offset, n);
  self->offset += n;
  return static_cast<gssize>(n);
}

// Read at once: the text is in memory, and no thread is needed to wait for it.
void answer_stream_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                              GAsyncReadyCallback callback, gpointer data) {
  GTask* task = g_task_new(stream, cancellable, callback, data);
  // The read can't fail, so no error needs passing on.
  g_task_return_int(task, answer_stream_read(stream, buffer, count, cancellable, nullptr));
  g_object_unref(task);
}

gssize answer_stream_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

void answer_stream_finalize(GObject* object) {
  delete reinterpret_cast<AnswerStream*>(object)->text;
  G_OBJECT_CLASS(answer_stream_parent_class)->finalize(object);
}

void answer_stream_class_init(AnswerStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = answer_stream_finalize;
  GInputStreamClass* stream = G_INPUT_STREAM_CLASS(klass);
  stream->read_fn = answer_stream_read;
  stream->read_async = answer_stream_read_async;
  stream->read_finish = answer_stream_read_finish;
}

void answer_stream_init(AnswerStream* self) {
  self->text = nullptr;
  self->offset = 0;
}

}  // namespace

GInputStream* answer_stream_new(std::string text) {
  auto* self = static_cast<AnswerStream*>(g_object_new(answer_stream_get_type(), nullptr));
  self->text = new std::string(std::move(text));
  return G_INPUT_STREAM(self);
}

}  // namespace qv::platform

// The body of a file answer as the web view reads it: a GInputStream over the router's
// open file. The web view reads a few kilobytes at a time; the stream reads the file a
// piece (kBodyPiece) at a time and hands those out, so an answer holds one piece however
// large the file. GIO runs each read of a stream like this one on a worker thread of its
// own, never on the main thread, and never two reads of one stream at once.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "shell/gtk/desktop_internal.h"

namespace ml {
namespace {

struct FileStreamState {
  std::shared_ptr<const FileReader> file;
  std::unique_ptr<char[]> piece;
  std::uint64_t piece_at = 0;    // the file offset of piece[0]
  std::size_t piece_size = 0;    // bytes of the file in `piece`
  std::uint64_t offset = 0;      // the next byte the reader gets
};

}  // namespace
}  // namespace ml

struct MlFileStream {
  GInputStream parent;
  ml::FileStreamState* state;
};

struct MlFileStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(MlFileStream, ml_file_stream, G_TYPE_INPUT_STREAM)

namespace {

gssize ml_file_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable* cancellable,
                           GError** error) {
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  ml::FileStreamState* state = reinterpret_cast<MlFileStream*>(stream)->state;
  if (!state) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "out of memory");
    return -1;
  }
  ml::FileStreamState& s = *state;
  if (!s.file || s.offset >= s.file->size() || count == 0) return 0;
  if (s.offset < s.piece_at || s.offset >= s.piece_at + s.piece_size) {
    if (!s.piece) s.piece.reset(new (std::nothrow) char[ml::kBodyPiece]);
    if (!s.piece) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NO_SPACE, "out of memory");
      return -1;
    }
    auto n = s.file->read_at(s.offset, s.piece.get(), ml::kBodyPiece);
    if (!n) {
      g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, n.error().c_str());
      return -1;
    }
    s.piece_at = s.offset;
    s.piece_size = *n;
  }
  const std::size_t from = static_cast<std::size_t>(s.offset - s.piece_at);
  const std::size_t n = std::min<std::size_t>(count, s.piece_size - from);
  std::memcpy(buffer, s.piece.get() + from, n);
  s.offset += n;
  return static_cast<gssize>(n);
}

gboolean ml_file_stream_close(GInputStream* stream, GCancellable*, GError**) {
  if (ml::FileStreamState* s = reinterpret_cast<MlFileStream*>(stream)->state) {
    s->piece.reset();
    s->file.reset();
  }
  return TRUE;
}

}  // namespace

static void ml_file_stream_finalize(GObject* object) {
  delete reinterpret_cast<MlFileStream*>(object)->state;
  G_OBJECT_CLASS(ml_file_stream_parent_class)->finalize(object);
}

static void ml_file_stream_class_init(MlFileStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = ml_file_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = ml_file_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = ml_file_stream_close;
}

static void ml_file_stream_init(MlFileStream* self) { self->state = new (std::nothrow) ml::FileStreamState(); }

namespace ml {

GInputStream* new_file_stream(std::shared_ptr<const FileReader> file) {
  auto* stream = static_cast<MlFileStream*>(g_object_new(ml_file_stream_get_type(), nullptr));
  if (stream->state) stream->state->file = std::move(file);
  return G_INPUT_STREAM(stream);
}

}  // namespace ml

// A buffer of TensorFlow's C interface, owned: the bytes of a serialised message handed
// to the library or received from it. Included only inside src/tf/.
#pragma once

#include <string_view>

#include "tensorflow/c/tf_buffer.h"

namespace mlworker::tf {

class LibraryBuffer {
 public:
  // An empty buffer for the library to fill.
  LibraryBuffer() : buffer_(TF_NewBuffer()) {}
  // A copy of `bytes`.
  explicit LibraryBuffer(std::string_view bytes) : buffer_(TF_NewBufferFromString(bytes.data(), bytes.size())) {}
  // `bytes` where they stand, for a call that only reads them: they must outlive the
  // buffer. A graph of a whole network is not copied once more only to be parsed.
  static LibraryBuffer viewing(std::string_view bytes) {
    LibraryBuffer buffer;
    buffer.buffer_->data = bytes.data();
    buffer.buffer_->length = bytes.size();
    return buffer;
  }
  LibraryBuffer(LibraryBuffer&& other) noexcept : buffer_(other.buffer_) { other.buffer_ = nullptr; }
  ~LibraryBuffer() {
    if (buffer_ != nullptr) TF_DeleteBuffer(buffer_);
  }
  LibraryBuffer(const LibraryBuffer&) = delete;
  LibraryBuffer& operator=(const LibraryBuffer&) = delete;

  TF_Buffer* get() const { return buffer_; }
  std::string_view bytes() const { return {static_cast<const char*>(buffer_->data), buffer_->length}; }

 private:
  TF_Buffer* buffer_;
};

}  // namespace mlworker::tf

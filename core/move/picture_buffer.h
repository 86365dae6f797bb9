// One block of memory for the bytes of an item's pictures, which a move holds from step 1 until it
// ends. A move holds tens of MiB at once, and faulting that in page by page costs more than reading
// it from the database, so a large block asks the kernel for huge pages; that is a hint, and
// without them the block is plain memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace qv::move_item {

class PictureBuffer {
 public:
  // Room for `capacity` bytes. Throws std::bad_alloc when the memory cannot be had.
  explicit PictureBuffer(size_t capacity);
  ~PictureBuffer();
  PictureBuffer(const PictureBuffer&) = delete;
  PictureBuffer& operator=(const PictureBuffer&) = delete;

  // Copies the bytes after those already held and returns them where they now are; they stay there
  // until the buffer goes. REQUIRES: room for them.
  std::span<const uint8_t> append(std::span<const uint8_t> bytes);

 private:
  void* mapping_ = nullptr;  // mmap'd region, or nullptr for a small block on the heap
  size_t mapped_ = 0;
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0, size_ = 0;
};

}  // namespace qv::move_item

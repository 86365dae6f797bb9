#include "move/picture_buffer.h"

#include <sys/mman.h>

#include <cstring>
#include <new>

#include "base/error.h"

namespace qv::move_item {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

}  // namespace

PictureBuffer::PictureBuffer(size_t capacity) : capacity_(capacity) {
  if (capacity < kHugePage) {
    data_ = capacity ? new uint8_t[capacity] : nullptr;
    return;
  }
  // One huge page more than needed, so that the block can start on a huge page boundary.
  mapped_ = (capacity + kHugePage - 1) / kHugePage * kHugePage + kHugePage;
  mapping_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping_ == MAP_FAILED) {
    mapping_ = nullptr;
    throw std::bad_alloc();
  }
  const auto start = reinterpret_cast<uintptr_t>(mapping_);
  data_ = reinterpret_cast<uint8_t*>((start + kHugePage - 1) / kHugePage * kHugePage);
  madvise(data_, mapped_ - kHugePage, MADV_HUGEPAGE);  // a hint: its failure leaves plain pages
}

PictureBuffer::~PictureBuffer() {
  if (mapping_)
    munmap(mapping_, mapped_);
  else
    delete[] data_;
}

std::span<const uint8_t> PictureBuffer::append(std::span<const uint8_t> bytes) {
  if (bytes.size() > capacity_ - size_) panic("配图缓冲区放不下读到的字节(必是 bug)");
  uint8_t* at = data_ + size_;
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  size_ += bytes.size();
  return {at, bytes.size()};
}

}  // namespace qv::move_item

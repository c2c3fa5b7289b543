#include "support/containers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace pw {

GrowStorage::~GrowStorage() { std::free(data_); }

bool GrowStorage::Resize(uint32_t count) {
  uint64_t newCapacity;
  if (capacity_ == 0) {
    newCapacity = count;
  } else if (count <= capacity_) {
    size_ = count;
    return true;
  } else {
    newCapacity = uint64_t{capacity_} * 2;
    if (newCapacity < count) newCapacity = count;
    // Doubling past the 32-bit count falls back to what was asked for.
    if (newCapacity > UINT32_MAX) newCapacity = count;
  }
  if (newCapacity != 0) {
    const uint64_t bytes = newCapacity * elemSize_;
    if (bytes > SIZE_MAX) return false;
    void* grown = std::realloc(data_, static_cast<size_t>(bytes));
    if (!grown) return false;  // the old block is still ours and still intact
    data_ = grown;
    capacity_ = static_cast<uint32_t>(newCapacity);
  }
  size_ = count;
  return true;
}

void GrowStorage::Free() {
  std::free(data_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

void PathStack::Clear() {
  text_.Resize(0);
  starts_.Resize(0);
}

void PathStack::FreeStorage() {
  text_.Free();
  starts_.Free();
}

int PathStack::Push(const char* component) {
  if (!component) component = "";
  const uint32_t s = text_.Size();
  const size_t len = std::strlen(component);
  if (len >= UINT32_MAX - s) return -1;
  const uint32_t n = static_cast<uint32_t>(len) + 1;

  // The component may lie in our own text; growing the text may move it.
  const char* base = text_.Data();
  const bool inside = base && component >= base && component < base + text_.Capacity();
  const size_t offset = inside ? static_cast<size_t>(component - base) : 0;

  if (!text_.Resize(s + n)) return -1;
  if (!starts_.Append(s)) {
    text_.Resize(s);  // never shrinks the storage, so this cannot fail
    return -1;
  }
  char* text = text_.Data();
  if (inside) component = text + offset;
  std::memmove(text + s, component, n);
  if (s > 0) text[s - 1] = sep_;
  return 0;
}

const char* PathStack::Pop() {
  const uint32_t count = starts_.Size();
  if (count == 0) return nullptr;
  const uint32_t t = starts_[count - 1];
  const char* removed = text_.Data() + t;
  text_.Resize(t);
  if (t > 0) text_.Data()[t - 1] = '\0';
  starts_.Resize(count - 1);
  return removed;
}

int PathStack::Split(const char* text, const char* delims) {
  Clear();
  if (!text || !*text) return 0;
  if (!delims) delims = "";
  const size_t len = std::strlen(text);
  if (len >= UINT32_MAX) return -1;

  // `text` may lie in our own storage.  Clear kept the storage, and a text taken from it
  // fits in it, so no reallocation happens then; every byte is read before it is written.
  const char* base = text_.Data();
  const bool inside = base && text >= base && text < base + text_.Capacity();
  const size_t offset = inside ? static_cast<size_t>(text - base) : 0;
  if (!text_.Resize(static_cast<uint32_t>(len) + 1)) return -1;
  char* out = text_.Data();
  if (inside) text = out + offset;

  uint32_t start = 0;
  for (uint32_t i = 0; i < len; ++i) {
    const char c = text[i];
    if (std::strchr(delims, c)) {
      out[i] = sep_;
      if (!starts_.Append(start)) {
        Clear();
        return -1;
      }
      start = i + 1;
    } else {
      out[i] = c;
    }
  }
  if (!starts_.Append(start)) {
    Clear();
    return -1;
  }
  out[len] = '\0';
  return 0;
}

}  // namespace pw

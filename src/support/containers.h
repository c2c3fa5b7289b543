// Growable arrays with one growth rule, and a path held as components joined by a
// separator character.  The manifest, package and compaction code walk trees by pushing
// and popping one component per directory level; storage is kept for reuse.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pw {

// An array of `elemSize`-byte elements in realloc'ed storage (null while nothing is
// reserved), freed by the destructor.  Copying is not allowed: the array owns its storage.
class GrowStorage {
 public:
  explicit GrowStorage(uint32_t elemSize) : elemSize_(elemSize) {}
  virtual ~GrowStorage();
  GrowStorage(const GrowStorage&) = delete;
  GrowStorage& operator=(const GrowStorage&) = delete;

  // Makes the size `count`.  Growth rule: a capacity of 0 becomes `count`; a count
  // within the capacity only changes the size; otherwise the capacity becomes twice the
  // old one, or `count` if that is larger.  The storage never shrinks, so elements up to
  // the old size keep their values and Resize to a smaller count keeps the storage.
  // Returns false when the storage cannot be grown (allocation failure, or a byte size
  // beyond the address space); the array is then exactly as it was before the call.
  bool Resize(uint32_t count);
  // Frees the storage; pointer, size and capacity become 0.
  void Free();

  uint32_t Size() const { return size_; }
  uint32_t Capacity() const { return capacity_; }

 protected:
  void* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  uint32_t elemSize_;
};

// Bytes (element size 1).
class GrowBuffer : public GrowStorage {
 public:
  GrowBuffer() : GrowStorage(1) {}
  char* Data() { return static_cast<char*>(data_); }
  const char* Data() const { return static_cast<const char*>(data_); }
};

// Elements of a trivially copyable type T (GrowArray<uint32_t> is the 4-byte array).
template <typename T>
class GrowArray : public GrowStorage {
 public:
  GrowArray() : GrowStorage(sizeof(T)) {}
  T* Data() { return static_cast<T*>(data_); }
  const T* Data() const { return static_cast<const T*>(data_); }
  T& operator[](uint32_t i) { return Data()[i]; }
  const T& operator[](uint32_t i) const { return Data()[i]; }
  // Appends one element; false (array unchanged) when the storage cannot grow.
  bool Append(const T& v) {
    if (size_ == UINT32_MAX || !Resize(size_ + 1)) return false;
    Data()[size_ - 1] = v;
    return true;
  }
};

// A path as components joined by one separator character.  The text holds the
// components, each followed by the separator except the last, which is followed by a
// NUL; the starts array holds each component's offset.  With the separator NUL the text
// is a row of separate strings, one per component.
class PathStack {
 public:
  explicit PathStack(char separator = '/') : sep_(separator) {}

  // Empties both arrays and keeps their storage for reuse.
  void Clear();
  // Frees both storages; pointers, sizes and capacities become 0.
  void FreeStorage();
  // Appends a component (a null pointer counts as "").  Returns 0, or -1 when memory
  // runs out, in which case the stack is unchanged.  The component may point into this
  // stack's own text (for instance a component just popped).
  int Push(const char* component);
  // Removes the last component and returns its text, still intact and NUL-terminated in
  // the storage; the pointer stays valid until the next Push, Split or FreeStorage.
  // Returns null when the stack is empty.
  const char* Pop();
  // Replaces the stack by the components of `text`, cut at any character of `delims`
  // (a leading, trailing or doubled delimiter gives an empty component); each cut is
  // stored as the separator.  A null or empty text leaves the stack empty.  Returns 0, or
  // -1 when memory runs out (the stack is then left empty).
  int Split(const char* text, const char* delims);

  uint32_t Count() const { return starts_.Size(); }
  // The whole path ("" when empty).
  const char* Text() const { return text_.Size() ? text_.Data() : ""; }
  // Component i (NUL-separated stacks only see the component itself; with another
  // separator this is the path from component i to the end).
  const char* At(uint32_t i) const { return text_.Data() + starts_[i]; }
  uint32_t Start(uint32_t i) const { return starts_[i]; }
  char Separator() const { return sep_; }
  // Bytes in use in the text, the terminating NUL included (0 when empty).
  uint32_t TextSize() const { return text_.Size(); }

 private:
  GrowBuffer text_;
  GrowArray<uint32_t> starts_;
  char sep_;
};

}  // namespace pw

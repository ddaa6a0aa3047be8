// Small owners for what the Blackmagic RAW SDK hands out: interface references and
// texts (CFStringRef), each given back exactly once, and cfstr, the UTF-8 text of
// a string.
#ifndef TAVRO_BRAW_SDK_H_
#define TAVRO_BRAW_SDK_H_

#include <string>
#include <utility>

#include "BlackmagicRawAPI.h"

namespace braw {

// Holds one reference to an SDK object of interface T and releases it when
// destroyed or reset.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* object) : object_(object) {}
  ~Ref() { reset(); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      reset();
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Releases what is held and returns where an SDK call writes the new object.
  T** out() {
    reset();
    return &object_;
  }
  void reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }

 private:
  T* object_ = nullptr;
};

// The object's interface T with identifier `iid`; empty when the object does
// not offer it (or answers success with no object).
template <typename T>
Ref<T> query(IUnknown* object, REFIID iid) {
  void* raw = nullptr;
  if (object->QueryInterface(iid, &raw) != S_OK) {
    // An interface handed out beside a failure would still carry a reference.
    if (raw != nullptr) static_cast<IUnknown*>(raw)->Release();
    return Ref<T>();
  }
  return Ref<T>(static_cast<T*>(raw));
}

// Holds one reference to a CFStringRef and releases it when destroyed.
class OwnedString {
 public:
  OwnedString() = default;
  explicit OwnedString(CFStringRef string) : string_(string) {}
  ~OwnedString() { CFRelease(string_); }
  OwnedString(const OwnedString&) = delete;
  OwnedString& operator=(const OwnedString&) = delete;

  CFStringRef get() const { return string_; }
  // Releases what is held and returns where an SDK call writes a new string.
  CFStringRef* out() {
    CFRelease(std::exchange(string_, nullptr));
    return &string_;
  }

 private:
  CFStringRef string_ = nullptr;
};

// A new string of the UTF-8 text `text` (null when it is not well-formed UTF-8).
inline OwnedString make_string(const char* text) {
  return OwnedString(CFStringCreateWithCString(nullptr, text, kCFStringEncodingUTF8));
}

// The UTF-8 text of `string` up to its first NUL; empty for null or when it
// cannot be converted.
std::string cfstr(CFStringRef string);

}  // namespace braw

#endif  // TAVRO_BRAW_SDK_H_

/*
 * Builds and frees the variants, safe arrays and strings that carry metadata values to a caller. A
 * variant's vt tag decides which union member is live, so variant_clear reads it to choose what to
 * free and then resets the variant to empty. variant_from_entry turns a raw metadata entry into
 * such a variant; afterwards the variant owns its string or array, and one variant_clear releases
 * it. A variant has to be initialised before it is first cleared, because the tag is trusted as it
 * stands.
 */
#include "variant.h"

#include <cstdlib>
#include <cstring>

namespace brawsdk {

HRESULT variant_init(Variant* variant) {
  if (variant == nullptr) return E_POINTER;
  std::memset(variant, 0, sizeof *variant);
  variant->vt = blackmagicRawVariantTypeEmpty;
  return S_OK;
}

HRESULT variant_clear(Variant* variant) {
  if (variant == nullptr) return E_POINTER;
  if (variant->vt == blackmagicRawVariantTypeString) {
    CFRelease(variant->bstrVal);
  } else if (variant->vt == blackmagicRawVariantTypeSafeArray) {
    safe_array_destroy(variant->parray);
  }
  return variant_init(variant);
}

SafeArray* safe_array_create(BlackmagicRawVariantType type, uint32_t count) {
  const size_t element = fixed_value_size(type);
  // A type without a fixed size, such as a string, gives 0 and is refused before the division. The
  // bound keeps count * element within 32 bits: 2-byte elements allow at most 2147483647 of them.
  if (element == 0 || count > (UINT32_MAX / element)) return nullptr;
  auto* array = static_cast<SafeArray*>(std::calloc(1, sizeof(SafeArray)));
  if (array == nullptr) return nullptr;
  array->elementType = type;
  array->elementSize = static_cast<uint32_t>(element);
  array->count = count;
  if (count != 0) {
    array->data = std::calloc(count, element);
    if (array->data == nullptr) {
      std::free(array);
      return nullptr;
    }
  }
  return array;
}

HRESULT safe_array_destroy(SafeArray* array) {
  if (array == nullptr) return E_POINTER;
  std::free(array->data);
  std::free(array);
  return S_OK;
}

CFStringRef make_string(const std::string& text) {
  return CFStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t*>(text.data()),
                                 static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, 0);
}

bool variant_set_text(Variant* variant, const std::string& text) {
  CFStringRef s = make_string(text);
  if (s == nullptr) return false;
  variant->vt = blackmagicRawVariantTypeString;
  variant->bstrVal = s;
  return true;
}

HRESULT variant_from_entry(const MetaEntry& entry, Variant* variant) {
  const uint8_t* v = entry.value.data();
  // Built in a local copy, so a failed conversion leaves the caller's variant as it was. The
  // copies below take their length from the type, not from the entry, so the entry must already
  // hold that many bytes.
  Variant out;
  variant_init(&out);
  out.vt = entry.type;
  switch (entry.type) {
    case blackmagicRawVariantTypeEmpty:
      break;
    case blackmagicRawVariantTypeU8:
      out.uiVal8 = v[0];
      break;
    case blackmagicRawVariantTypeS16:
    case blackmagicRawVariantTypeU16:
      std::memcpy(&out.uiVal16, v, 2);
      break;
    case blackmagicRawVariantTypeS32:
    case blackmagicRawVariantTypeU32:
    case blackmagicRawVariantTypeFloat32:
      std::memcpy(&out.uintVal, v, 4);
      break;
    case blackmagicRawVariantTypeFloat64:
      std::memcpy(&out.dblVal, v, 8);
      break;
    case blackmagicRawVariantTypeString:
      if (!variant_set_text(&out, std::string(entry.value.begin(), entry.value.end()))) {
        return E_OUTOFMEMORY;
      }
      break;
    case blackmagicRawVariantTypeSafeArray: {
      uint32_t element_type;
      std::memcpy(&element_type, v, 4);
      const size_t element = fixed_value_size(element_type);
      // The value is a 4-byte element type followed by packed elements: 16 bytes of 4-byte numbers
      // give (16 - 4) / 4 = 3.
      const size_t count = (entry.value.size() - 4) / element;
      SafeArray* array = safe_array_create(element_type, static_cast<uint32_t>(count));
      if (array == nullptr) return E_OUTOFMEMORY;
      if (count != 0) std::memcpy(array->data, v + 4, count * element);
      out.parray = array;
      break;
    }
    default:
      return E_FAIL;
  }
  *variant = out;
  return S_OK;
}

}  // namespace brawsdk

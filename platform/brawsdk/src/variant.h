// Variants, safe arrays and strings as the stand-in makes them.
#ifndef BRAWSDK_VARIANT_H_
#define BRAWSDK_VARIANT_H_

#include <string>

#include "BlackmagicRawAPI.h"
#include "clip_file.h"

namespace brawsdk {

HRESULT variant_init(Variant* variant);
HRESULT variant_clear(Variant* variant);
SafeArray* safe_array_create(BlackmagicRawVariantType type, uint32_t count);
HRESULT safe_array_destroy(SafeArray* array);

// A new string of `text` (well-formed UTF-8 by construction here); NULL when out of
// memory.
CFStringRef make_string(const std::string& text);

// Makes `variant` a text; false when out of memory.
bool variant_set_text(Variant* variant, const std::string& text);

// Writes a metadata entry's value into `variant`: types 1 to 9 as themselves, type 0
// as an empty variant; E_FAIL for other type codes (values the stand-in cannot give).
HRESULT variant_from_entry(const MetaEntry& entry, Variant* variant);

}  // namespace brawsdk

#endif  // BRAWSDK_VARIANT_H_

// The header pack: the stand-in's own self-describing record of the sources it was
// built from. Layout (big-endian): "TVCRMHP1", a 32-bit source count, then per source a
// 32-bit kind, a 32-bit byte count and the bytes, padded to a multiple of four.
// A pack arrives back from the caller's memory, so reading one is fully bounds-checked.
#ifndef CRMSDK_PACK_H_
#define CRMSDK_PACK_H_

#include <cstdint>

#include "CrmSdk.h"
#include "meta.h"

namespace crmsdk {

// The sources a pack holds; an absent one has a null `data`.
struct PackView {
  Bytes metadata_box;
  Bytes craw_entry;
  Bytes timed_metadata;
};

// Builds a pack into `out` of `capacity` bytes. Returns CRM_OK with `*size` set, or
// CRM_ERR_PARAMETER, CRM_ERR_BAD_METADATA or CRM_ERR_BUFFER_TOO_SMALL; `why` receives a
// short description of a failure.
int32_t build_pack(const CrmHeaderSource* sources, uint32_t count, uint8_t* out,
                   uint32_t capacity, uint32_t* size, const char** why);

// Reads a pack. False when it is not a well-formed pack with a metadata box and a CRAW
// entry.
bool parse_pack(const void* pack, uint32_t size, PackView* view);

}  // namespace crmsdk

#endif  // CRMSDK_PACK_H_

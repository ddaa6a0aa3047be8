// Fuzz target for everything the stand-in reads from outside: the Canon metadata box and
// its TIFF structures, the CRAW sample entry and header packs handed back by callers.
// The first input byte picks what the rest is: 0 a metadata box, 1 a TIFF structure,
// 2 a header pack, 3 a CRAW sample entry.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "CrmSdk.h"
#include "fixture.h"
#include "meta.h"
#include "pack.h"

namespace {

const uint32_t kTextItems[] = {CRM_INFO_CAMERA, CRM_INFO_CREATED, CRM_INFO_SERIAL,
                               CRM_INFO_FIRMWARE, CRM_INFO_LENS, 0x30005};

void read_texts(crmsdk::Bytes box) {
  for (uint32_t id : kTextItems) {
    std::string text;
    if (crmsdk::text_item(box, id, &text) == CRM_OK && text.find('\0') != std::string::npos) {
      std::abort();  // a text ends at its first NUL
    }
  }
}

// A Canon metadata box whose three children each hold `data`.
std::vector<uint8_t> wrap_in_box(const uint8_t* data, size_t size) {
  const crmsdk_fixture::Blob child(data, data + size);
  return crmsdk_fixture::metadata_box({{"CMT1", child}, {"CMT2", child}, {"CMT3", child}});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t mode = data[0];
  // Exact-size copies, so reading one byte too far is caught by the sanitizers.
  const std::vector<uint8_t> rest(data + 1, data + size);
  const crmsdk::Bytes bytes{rest.data(), rest.size()};
  switch (mode) {
    case 0:
      read_texts(bytes);
      break;
    case 1: {
      std::string text;
      for (uint16_t tag : {0x0110, 0x9003, 0xa431, 0xa434, 0x0007}) {
        crmsdk::tiff_ascii(bytes, tag, &text);
      }
      const std::vector<uint8_t> box = wrap_in_box(rest.data(), rest.size());
      read_texts(crmsdk::Bytes{box.data(), box.size()});
      break;
    }
    case 2: {
      crmsdk::PackView view;
      if (crmsdk::parse_pack(rest.data(), static_cast<uint32_t>(rest.size()), &view)) {
        int32_t width = 0;
        int32_t height = 0;
        crmsdk::craw_size(view.craw_entry, &width, &height);
        read_texts(view.metadata_box);
      }
      break;
    }
    case 3: {
      int32_t width = 0;
      int32_t height = 0;
      const bool entry_ok = crmsdk::craw_size(bytes, &width, &height);
      // A pack built from the entry reads back the same entry.
      const std::vector<uint8_t> box = wrap_in_box(rest.data(), rest.size());
      const CrmHeaderSource sources[2] = {
          {CRM_SOURCE_METADATA_BOX, box.data(), static_cast<uint32_t>(box.size())},
          {CRM_SOURCE_CRAW_ENTRY, rest.data(), static_cast<uint32_t>(rest.size())}};
      std::vector<uint8_t> pack(box.size() + rest.size() + 64);
      uint32_t pack_size = 0;
      const char* why = nullptr;
      const int32_t status = crmsdk::build_pack(sources, 2, pack.data(),
                                                static_cast<uint32_t>(pack.size()), &pack_size,
                                                &why);
      if ((status == CRM_OK) != entry_ok) std::abort();
      if (status == CRM_OK) {
        pack.resize(pack_size);
        crmsdk::PackView view;
        if (!crmsdk::parse_pack(pack.data(), pack_size, &view) ||
            view.craw_entry.size != rest.size() ||
            std::memcmp(view.craw_entry.data, rest.data(), rest.size()) != 0) {
          std::abort();
        }
      }
      break;
    }
    default:
      break;
  }
  return 0;
}

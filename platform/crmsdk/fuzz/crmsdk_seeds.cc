// Writes seed inputs for crmsdk_meta_fuzz into the folder named by argv[1].
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "CrmSdk.h"
#include "fixture.h"
#include "pack.h"

namespace fx = crmsdk_fixture;

namespace {

// Puts the mode byte in front of the blob. fclose is the left operand, so the file is closed even
// after a failed write, and its result counts because buffered bytes may reach the disk only then.
bool write(const std::string& dir, const char* name, uint8_t mode, const fx::Blob& blob) {
  const std::string path = dir + "/" + name;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fputc(mode, f) != EOF &&
                  std::fwrite(blob.data(), 1, blob.size(), f) == blob.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: crmsdk_seeds <folder>\n");
    return 2;
  }
  const std::string dir = argv[1];
  // The result is ignored because the folder may already exist; one that cannot be made shows up
  // as a failed fopen in write.
  mkdir(dir.c_str(), 0755);
  const fx::Blob tiff = fx::tiff(true, {{0x0110, "Canon EOS C70"}, {0x0007, "1.0"}});
  const fx::Blob box = fx::sample_metadata_box(false);
  const fx::Blob craw = fx::craw_entry(4096, 2160);
  // These entries point into box and craw without copying them, so both blobs must outlive
  // build_pack.
  const CrmHeaderSource sources[2] = {
      {CRM_SOURCE_METADATA_BOX, box.data(), static_cast<uint32_t>(box.size())},
      {CRM_SOURCE_CRAW_ENTRY, craw.data(), static_cast<uint32_t>(craw.size())}};
  fx::Blob pack(4096);
  uint32_t pack_size = 0;
  const char* why = nullptr;
  if (crmsdk::build_pack(sources, 2, pack.data(), static_cast<uint32_t>(pack.size()),
                         &pack_size, &why) != CRM_OK) {
    std::fprintf(stderr, "crmsdk_seeds: %s\n", why ? why : "header pack not built");
    return 1;
  }
  // Drops the unused tail of the 4096-byte buffer, so the seed ends where the pack ends.
  pack.resize(pack_size);
  const bool ok = write(dir, "box-ii", 0, fx::sample_metadata_box(true)) &&
                  write(dir, "box-mm", 0, box) && write(dir, "tiff-ii", 1, tiff) &&
                  write(dir, "tiff-mm", 1, fx::tiff(false, {{0xa434, "EF 50mm"}})) &&
                  write(dir, "pack", 2, pack) && write(dir, "craw", 3, craw);
  return ok ? 0 : 1;
}

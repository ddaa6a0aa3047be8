// Writes seed inputs for crmsdk_meta_fuzz into the folder named by argv[1].
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "fixture.h"

namespace fx = crmsdk_fixture;

namespace {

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
  mkdir(dir.c_str(), 0755);
  const fx::Blob tiff = fx::tiff(true, {{0x0110, "Canon EOS C70"}, {0x0007, "1.0"}});
  // A pack as the SDK builds it: magic, count, then kind, size and padded bytes.
  const fx::Blob box = fx::sample_metadata_box(false);
  const fx::Blob craw = fx::craw_entry(4096, 2160);
  fx::Blob pack = {'T', 'V', 'C', 'R', 'M', 'H', 'P', '1', 0, 0, 0, 2};
  for (const auto& [kind, blob] : {std::pair<uint8_t, const fx::Blob&>{1, box}, {2, craw}}) {
    const uint32_t n = static_cast<uint32_t>(blob.size());
    pack.insert(pack.end(), {0, 0, 0, kind, uint8_t(n >> 24), uint8_t(n >> 16),
                             uint8_t(n >> 8), uint8_t(n)});
    pack.insert(pack.end(), blob.begin(), blob.end());
    pack.resize((pack.size() + 3) & ~size_t{3}, 0);
  }
  const bool ok = write(dir, "box-ii", 0, fx::sample_metadata_box(true)) &&
                  write(dir, "box-mm", 0, box) && write(dir, "tiff-ii", 1, tiff) &&
                  write(dir, "tiff-mm", 1, fx::tiff(false, {{0xa434, "EF 50mm"}})) &&
                  write(dir, "pack", 2, pack) && write(dir, "craw", 3, craw);
  return ok ? 0 : 1;
}

// Unit tests of tavro-crm's pure decisions: look-up table search, decode scale,
// worker count and the information object.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "crm/frames.h"
#include "crm/info.h"
#include "crm/sdk_session.h"
#include "tools/testsupport/temp_dir.h"

namespace {

TEST(LutSearch, CandidatesInOrder) {
  using V = std::vector<std::string>;
  EXPECT_EQ(crm::lut_candidates("/luts", "/app/bin/tavro-crm"),
            (V{"/luts", "/app/bin/../Frameworks", "/app/bin/../Resources", "/app/bin"}));
  // An empty value counts as set.
  EXPECT_EQ(crm::lut_candidates("", nullptr), (V{""}));
  EXPECT_EQ(crm::lut_candidates(nullptr, "tavro-crm"),
            (V{"tavro-crm/../Frameworks", "tavro-crm/../Resources", "tavro-crm"}));
  EXPECT_EQ(crm::lut_candidates(nullptr, nullptr), V{});
}

TEST(LutSearch, FirstFolderHoldingACanonLutsDirectory) {
  const tavro::testsupport::TempDir dir("crm-luts");
  ASSERT_FALSE(dir.path().empty());
  const std::string& root = dir.path();
  const std::string with = dir / "with";
  const std::string file_only = dir / "file";
  ASSERT_EQ(mkdir(with.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((with + "/CanonLUTs").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(file_only.c_str(), 0755), 0);
  FILE* f = std::fopen((file_only + "/CanonLUTs").c_str(), "w");  // a file, not a folder
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  EXPECT_EQ(crm::find_lut_folder({root + "/absent", file_only, with, root}), with);
  EXPECT_EQ(crm::find_lut_folder({file_only, root}), std::nullopt);
}

TEST(Scale, ChosenFromTheFullSize) {
  struct Case {
    int32_t width, height;
    uint32_t w, h;
    uint32_t scale;
  };
  const Case cases[] = {
      {6000, 3000, 1500, 750, 4},  {6000, 3000, 1501, 750, 2}, {6000, 3000, 1500, 751, 2},
      {6000, 3000, 3000, 1500, 2}, {6000, 3000, 3001, 750, 1}, {6000, 3000, 6000, 3000, 1},
      {6000, 3000, 8000, 100, 1},  {7, 7, 2, 2, 2},  // 7/4 truncates to 1
      {8, 8, 2, 2, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crm::choose_scale(c.width, c.height, c.w, c.h), c.scale)
        << c.width << "x" << c.height << " to " << c.w << "x" << c.h;
  }
}

TEST(Workers, CountFromTheEnvironmentOrTheMachine) {
  struct Case {
    const char* env;
    unsigned hardware;
    unsigned workers;
  };
  const Case cases[] = {
      {nullptr, 0, 2},  {nullptr, 1, 1}, {nullptr, 3, 1},  {nullptr, 4, 2}, {nullptr, 15, 7},
      {nullptr, 16, 8}, {nullptr, 64, 8}, {"0", 8, 1},      {"1", 8, 1},     {"-3", 8, 1},
      {"word", 8, 1},   {"", 8, 1},      {"12", 8, 12},    {"2", 64, 2},    {" 5x", 8, 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(crm::worker_count(c.env, c.hardware), c.workers)
        << (c.env ? c.env : "(unset)") << " with " << c.hardware;
  }
}

TEST(InfoObject, KeysInOrderNoWhitespaceTextsEscaped) {
  crm::ClipTexts texts{"EOS \"C70\"", "2024:05:17 14:03:09", "a\\b", "1.0\t", ""};
  EXPECT_EQ(crm::info_object(4096, 2160, 240, texts),
            "{\"width\":4096,\"height\":2160,\"frame_count\":240,\"camera\":\"EOS \\\"C70\\\"\","
            "\"metadata\":{\"created\":\"2024:05:17 14:03:09\",\"serial\":\"a\\\\b\","
            "\"firmware\":\"1.0\\u0009\",\"lens\":\"\"}}");
}

}  // namespace

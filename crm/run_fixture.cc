#include "crm/run_fixture.h"

#include <gtest/gtest.h>

namespace crmtest {

void write_clip(const std::string& path, const crmclip::ClipOptions& options) {
  std::string error;
  ASSERT_TRUE(crmclip::write_clip(path, options, &error)) << error;
}

}  // namespace crmtest

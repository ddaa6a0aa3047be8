// Running tavro-crm in tests: the program and SDK paths, and clips written with
// crmclip; the child-process helpers come from tools/testsupport.
#ifndef TAVRO_CRM_RUN_FIXTURE_H_
#define TAVRO_CRM_RUN_FIXTURE_H_

#include <string>

#include "clip.h"
#include "tools/testsupport/process.h"
#include "tools/testsupport/temp_dir.h"

namespace crmtest {

inline const char kProgram[] = TAVRO_CRM_PROGRAM;
inline const char kSdkLibrary[] = TAVRO_CRMSDK_LIBRARY;

using tavro::testsupport::Child;
using tavro::testsupport::copy_file;
using tavro::testsupport::Env;
using tavro::testsupport::finish;
using tavro::testsupport::make_dirs;
using tavro::testsupport::read_exactly;
using tavro::testsupport::read_file;
using tavro::testsupport::Result;
using tavro::testsupport::run;
using tavro::testsupport::run_with_stdout;
using tavro::testsupport::spawn;
using tavro::testsupport::Stdout;
using tavro::testsupport::TempDir;
using tavro::testsupport::trace_lines;
using tavro::testsupport::write_text;

// Writes a clip with crmclip; fails the current test on error.
void write_clip(const std::string& path, const crmclip::ClipOptions& options);

}  // namespace crmtest

#endif  // TAVRO_CRM_RUN_FIXTURE_H_

// Running tavro-braw in tests: the program and framework paths, clips written
// with brawclip; the child-process helpers come from tools/testsupport.
#ifndef TAVRO_BRAW_TOOL_FIXTURE_H_
#define TAVRO_BRAW_TOOL_FIXTURE_H_

#include <string>

#include "clip.h"
#include "tools/testsupport/process.h"
#include "tools/testsupport/temp_dir.h"

namespace brawtest {

inline const char kProgram[] = TAVRO_BRAW_PROGRAM;
// The folder holding BlackmagicRawAPI.framework (the build's dist/Frameworks).
inline const char kFrameworks[] = TAVRO_BRAW_FRAMEWORKS;

// Child processes, scratch folders, files and traces.
using namespace tavro::testsupport;

// Writes a clip with brawclip; fails the current test on error.
void write_clip(const std::string& path, const brawclip::ClipOptions& options);

// Runs tavro-braw with `args`, its stand-in tracing into `trace` when not empty
// (the file is removed first).
Result run_tool(const std::vector<std::string>& args, Env env = {},
                const std::string& trace = "");

// Whether `text` parses as one JSON value with python3's json module (the line's
// trailing newline allowed); `why` gets python's complaint.
bool parses_as_json(const std::string& text, std::string* why);

}  // namespace brawtest

#endif  // TAVRO_BRAW_TOOL_FIXTURE_H_

/*
 * Writes test clips, runs tavro-braw as a child process and has python3 judge its JSON.
 */
#include "braw/tool_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace brawtest {

void write_clip(const std::string& path, const brawclip::ClipOptions& options) {
  std::string error;
  // A fatal failure returns from this function only; the calling test goes on.
  ASSERT_TRUE(brawclip::write_clip(path, options, &error)) << error;
}

Result run_tool(const std::vector<std::string>& args, Env env, const std::string& trace) {
  if (!trace.empty()) {
    std::remove(trace.c_str());
    env.push_back("TAVRO_BRAWSDK_TRACE=" + trace);
  }
  return tavro::testsupport::run(kProgram, args, env);
}

// Python's json module accepts NaN and Infinity by default; parse_constant makes them raise, so
// the child's exit status is not 0.
bool parses_as_json(const std::string& text, std::string* why) {
  TempDir dir("braw-json");
  const std::string path = dir / "object.json";
  write_text(path, text);
  const Result r = tavro::testsupport::run(
      "/usr/bin/python3",
      {"-c",
       "import json, sys\n"
       "def refuse(constant): raise ValueError('not JSON: ' + constant)\n"
       "json.loads(open(sys.argv[1], 'rb').read().decode('utf-8'), parse_constant=refuse)\n",
       path});
  *why = r.err;
  return r.status == 0;
}

}  // namespace brawtest

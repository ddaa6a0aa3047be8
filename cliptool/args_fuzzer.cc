// Fuzz target for the command line and the JSON escaper: the input, split at
// NUL bytes, is the argument vector of both tools.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "args.h"
#include "json_escape.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FILE* sink = std::fopen("/dev/null", "w");
  std::vector<std::string> words(1, "tool");
  words.emplace_back();
  for (size_t i = 0; i < size && words.size() < 16; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back() += static_cast<char>(data[i]);
    }
  }
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  for (bool audio : {false, true}) {
    cliptool::Args args;
    const auto status = cliptool::parse_args(
        audio ? "tavro-braw" : "tavro-crm", audio,
        static_cast<int>(words.size()), argv.data(), sink, &args);
    if (!status && (args.command == cliptool::Command::kGray ||
                    args.command == cliptool::Command::kRgb)) {
      // Every accepted size must give a record the tools can allocate.
      if (args.w < 2 || args.h < 2 ||
          uint64_t{args.w} * args.h > cliptool::kMaxPixels)
        __builtin_trap();
      uint64_t end = 0;
      if (cliptool::select_run(args.first, args.count, args.first + 1, &end) &&
          (end <= args.first || end > args.first + 1))
        __builtin_trap();
    }
  }
  const std::string escaped = cliptool::json_escape(
      std::string(reinterpret_cast<const char*>(data), size));
  if (escaped.size() < size) __builtin_trap();
  return 0;
}

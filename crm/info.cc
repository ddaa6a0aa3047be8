#include "crm/info.h"

#include <cstdio>

#include "CrmSdk.h"
#include "cliptool/args.h"
#include "cliptool/json_escape.h"
#include "cliptool/output.h"
#include "crm/reader.h"
#include "crm/sdk_session.h"

namespace crm {

namespace {

// One text item, or the empty string when the SDK cannot read it.
std::string text_item(const Reader& reader, uint32_t id) {
  char buffer[512] = {};
  if (CrmGetImageInfo(reader.format_id, reader.header_pack.get(), reader.header_pack_size, id,
                      buffer) != 0) {
    return std::string();
  }
  buffer[511] = '\0';
  return std::string(buffer);
}

}  // namespace

std::string info_object(int32_t width, int32_t height, uint64_t frame_count,
                        const ClipTexts& texts) {
  char head[256];
  std::snprintf(head, sizeof head, "{\"width\":%d,\"height\":%d,\"frame_count\":%llu,", width,
                height, static_cast<unsigned long long>(frame_count));
  std::string out = head;
  out += "\"camera\":\"" + cliptool::json_escape(texts.camera) + "\",";
  out += "\"metadata\":{";
  out += "\"created\":\"" + cliptool::json_escape(texts.created) + "\",";
  out += "\"serial\":\"" + cliptool::json_escape(texts.serial) + "\",";
  out += "\"firmware\":\"" + cliptool::json_escape(texts.firmware) + "\",";
  out += "\"lens\":\"" + cliptool::json_escape(texts.lens) + "\"";
  out += "}}";
  return out;
}

int cmd_info(const char* clip) {
  Session session;
  if (const int status = session.open(clip); status != 0) return status;
  const Reader& reader = session.reader;
  ClipTexts texts;
  texts.camera = text_item(reader, CRM_INFO_CAMERA);
  texts.created = text_item(reader, CRM_INFO_CREATED);
  texts.serial = text_item(reader, CRM_INFO_SERIAL);
  texts.firmware = text_item(reader, CRM_INFO_FIRMWARE);
  texts.lens = text_item(reader, CRM_INFO_LENS);
  // A lost object (a full device, a closed or failing stdout) is a short write.
  const std::string line =
      info_object(reader.width, reader.height, reader.frame_count, texts) + "\n";
  if (!cliptool::write_fully(stdout, line.data(), line.size()) || std::fflush(stdout) != 0)
    return cliptool::kExitShortWrite;
  return cliptool::kExitOk;
}

}  // namespace crm

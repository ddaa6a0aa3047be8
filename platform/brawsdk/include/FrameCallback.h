// A base for callbacks that only read and decode frames: the operations such a
// caller never starts (trims, sidecar parsing, pipeline preparation, audio
// reads) are answered with nothing, so each user writes only the two it needs.
#ifndef BRAWSDK_FRAME_CALLBACK_H_
#define BRAWSDK_FRAME_CALLBACK_H_

#include "BlackmagicRawAPI.h"

class FrameCallback : public IBlackmagicRawCallback {
 public:
  void DecodeComplete(IBlackmagicRawJob*, HRESULT) override {}
  void TrimProgress(IBlackmagicRawJob*, float) override {}
  void TrimComplete(IBlackmagicRawJob*, HRESULT) override {}
  void SidecarMetadataParseWarning(IBlackmagicRawClip*, CFStringRef, uint32_t,
                                   CFStringRef) override {}
  void SidecarMetadataParseError(IBlackmagicRawClip*, CFStringRef, uint32_t,
                                 CFStringRef) override {}
  void PreparePipelineComplete(void*, HRESULT) override {}
  void ReadAudioComplete(IBlackmagicRawJob*, HRESULT, uint32_t) override {}
};

#endif  // BRAWSDK_FRAME_CALLBACK_H_

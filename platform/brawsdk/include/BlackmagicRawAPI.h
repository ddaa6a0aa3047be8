/*
 * Our own definitions of the Blackmagic RAW SDK interfaces tavro-braw uses, and of the
 * dispatch layer that loads the SDK library at run time.
 *
 * Nothing here is taken from Blackmagic Design's headers: the names of the calls the
 * tool makes follow the SDK's, their arguments and results are ours where the tool's
 * needs leave them open. The stand-in library in this folder (README.md) implements
 * them; programs never link it, they compile in the dispatch library
 * (dispatch/dispatch.cc) and load the SDK with CreateBlackmagicRawFactoryInstanceFromPath.
 *
 * Object model
 *   Every object is an interface in the style of COM's IUnknown: QueryInterface by a
 *   16-byte identifier, AddRef, Release. Every object handed out through an
 *   `IXxx** out` argument carries one reference that the receiver gives back with
 *   Release. Interfaces have no virtual destructor; objects free themselves when
 *   their last reference goes.
 *
 * Results
 *   HRESULT: S_OK (0) on success, a negative value on failure. S_FALSE (1) is a
 *   success that means "nothing more" (the metadata iterator's Next at the end).
 *
 * Texts
 *   CFStringRef (BrawStrings.h). Strings returned by GetTimecodeForFrame,
 *   GetCameraType and IBlackmagicRawFrame::GetTimecode belong to the caller, who
 *   releases them with CFRelease. A metadata iterator's GetKey hands out a string the
 *   iterator keeps: valid until the next Next or the iterator's release, not to be
 *   released. A variant of type blackmagicRawVariantTypeString owns its string;
 *   VariantClear releases it.
 *
 * Threads
 *   The codec runs jobs on its own pool of worker threads and calls the registered
 *   IBlackmagicRawCallback from those threads, several at once and in any order.
 *   Every other call may be made from any thread; one object is not to be used by two
 *   threads at once except as stated (jobs, frames and processed images passed to a
 *   callback belong to that callback while it runs).
 */
#ifndef BLACKMAGIC_RAW_API_H_
#define BLACKMAGIC_RAW_API_H_

#include <stdint.h>

#include "BrawStrings.h"

#if defined(__GNUC__)
#define BRAW_API __attribute__((visibility("default")))
#else
#define BRAW_API
#endif

typedef int32_t HRESULT;
typedef uint32_t ULONG;

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80000001)
#define E_NOINTERFACE ((HRESULT)0x80000004)
#define E_POINTER ((HRESULT)0x80000005)
#define E_FAIL ((HRESULT)0x80000008)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

/* A 16-byte interface identifier, compared byte for byte, passed by value. */
typedef struct BrawInterfaceId {
  uint8_t bytes[16];
} BrawInterfaceId;
typedef BrawInterfaceId REFIID;

/* Identifiers, as 16 bytes in memory order. */
#define BRAW_IID(a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p) \
  BrawInterfaceId { { 0x##a, 0x##b, 0x##c, 0x##d, 0x##e, 0x##f, 0x##g, 0x##h, \
                      0x##i, 0x##j, 0x##k, 0x##l, 0x##m, 0x##n, 0x##o, 0x##p } }

/* Four-character codes: 32-bit values whose bytes, most significant first, spell the
 * code. */
#define BRAW_FOURCC(a, b, c, d) \
  ((uint32_t)(uint8_t)(a) << 24 | (uint32_t)(uint8_t)(b) << 16 | \
   (uint32_t)(uint8_t)(c) << 8 | (uint32_t)(uint8_t)(d))

/* Resolution scales of IBlackmagicRawFrame::SetResolutionScale. */
typedef uint32_t BlackmagicRawResolutionScale;
enum : uint32_t {
  blackmagicRawResolutionScaleFull = 0x66756C6Cu,    /* "full" */
  blackmagicRawResolutionScaleHalf = 0x68616C66u,    /* "half": ceil(size / 2) */
  blackmagicRawResolutionScaleQuarter = 0x71727472u, /* "qrtr": ceil(size / 4) */
  blackmagicRawResolutionScaleEighth = 0x65697468u,  /* "eith": ceil(size / 8) */
};

/* Resource formats of IBlackmagicRawFrame::SetResourceFormat: 8 bits per channel,
 * rows packed at 4 bytes per pixel, alpha 255. A frame starts in BGRA. */
typedef uint32_t BlackmagicRawResourceFormat;
enum : uint32_t {
  blackmagicRawResourceFormatRGBAU8 = 0x72676261u, /* "rgba": bytes R, G, B, A */
  blackmagicRawResourceFormatBGRAU8 = 0x62677261u, /* "bgra": bytes B, G, R, A */
};

/* Clip processing attributes (IBlackmagicRawClipProcessingAttributes). */
typedef uint32_t BlackmagicRawClipProcessingAttribute;
enum : uint32_t {
  /* Text: the gamma curve. "Blackmagic Design Film" (a clip's own look: flat, lifted
   * blacks) or "Blackmagic Design Video" (full contrast). */
  blackmagicRawClipProcessingAttributeGamma = 0x67616D61u,  /* "gama" */
  /* Text, read-only here: the colour gamut. */
  blackmagicRawClipProcessingAttributeGamut = 0x67616D74u,  /* "gamt" */
};

/* Variant type codes. 1 to 7 are the types tools print; the others exist in
 * clips and are left out by them. */
typedef uint32_t BlackmagicRawVariantType;
enum : uint32_t {
  blackmagicRawVariantTypeEmpty = 0,
  blackmagicRawVariantTypeU8 = 1,
  blackmagicRawVariantTypeS16 = 2,
  blackmagicRawVariantTypeU16 = 3,
  blackmagicRawVariantTypeS32 = 4,
  blackmagicRawVariantTypeU32 = 5,
  blackmagicRawVariantTypeFloat32 = 6,
  blackmagicRawVariantTypeString = 7,    /* CFStringRef, owned by the variant */
  blackmagicRawVariantTypeSafeArray = 8, /* SafeArray*, owned by the variant */
  blackmagicRawVariantTypeFloat64 = 9,
};

/* A one-dimensional array of numbers, element type one of the numeric variant types
 * (1 to 6, 9). Made and destroyed by the SDK library (SafeArrayCreate,
 * SafeArrayDestroy); a variant of type 8 owns one. */
typedef struct SafeArray {
  BlackmagicRawVariantType elementType;
  uint32_t elementSize;
  uint32_t count;
  void* data;
} SafeArray;

/* A typed value. Start one with VariantInit and end it with VariantClear, which
 * releases a string or destroys an array it holds. */
typedef struct Variant {
  BlackmagicRawVariantType vt;
  union {
    uint8_t uiVal8;
    int16_t iVal16;
    uint16_t uiVal16;
    int32_t intVal;
    uint32_t uintVal;
    float fltVal;
    CFStringRef bstrVal;
    SafeArray* parray;
    double dblVal;
  };
} Variant;

struct IBlackmagicRawCallback;
struct IBlackmagicRawClip;
struct IBlackmagicRawClipProcessingAttributes;
struct IBlackmagicRawFrameProcessingAttributes;
struct IBlackmagicRawJob;
struct IBlackmagicRawFrame;
struct IBlackmagicRawProcessedImage;
struct IBlackmagicRawMetadataIterator;

/* Identifiers of the interfaces. */
inline constexpr BrawInterfaceId IID_IUnknown =
    BRAW_IID(00, 00, 00, 00, 00, 00, 00, 00, C0, 00, 00, 00, 00, 00, 00, 46);
inline constexpr BrawInterfaceId IID_IBlackmagicRawFactory =
    BRAW_IID(54, 56, 42, 52, 01, 00, 40, 00, 80, 00, 66, 61, 63, 74, 72, 79);
inline constexpr BrawInterfaceId IID_IBlackmagicRaw =
    BRAW_IID(54, 56, 42, 52, 02, 00, 40, 00, 80, 00, 63, 6F, 64, 65, 63, 21);
inline constexpr BrawInterfaceId IID_IBlackmagicRawClip =
    BRAW_IID(54, 56, 42, 52, 03, 00, 40, 00, 80, 00, 63, 6C, 69, 70, 21, 21);
inline constexpr BrawInterfaceId IID_IBlackmagicRawClipEx =
    BRAW_IID(7D, B6, 0B, 13, 6B, B2, 49, DE, 9A, 24, AA, 14, A9, F3, CA, 6B);
inline constexpr BrawInterfaceId IID_IBlackmagicRawClipAudio =
    BRAW_IID(76, D4, AC, ED, E0, D6, 45, BB, B5, 47, 56, B7, 43, 5B, 2A, 1D);
inline constexpr BrawInterfaceId IID_IBlackmagicRawMetadataIterator =
    BRAW_IID(54, 56, 42, 52, 04, 00, 40, 00, 80, 00, 6D, 65, 74, 61, 21, 21);
inline constexpr BrawInterfaceId IID_IBlackmagicRawClipProcessingAttributes =
    BRAW_IID(54, 56, 42, 52, 05, 00, 40, 00, 80, 00, 63, 61, 74, 74, 72, 21);
inline constexpr BrawInterfaceId IID_IBlackmagicRawFrameProcessingAttributes =
    BRAW_IID(54, 56, 42, 52, 06, 00, 40, 00, 80, 00, 66, 61, 74, 74, 72, 21);
inline constexpr BrawInterfaceId IID_IBlackmagicRawJob =
    BRAW_IID(54, 56, 42, 52, 07, 00, 40, 00, 80, 00, 6A, 6F, 62, 21, 21, 21);
inline constexpr BrawInterfaceId IID_IBlackmagicRawFrame =
    BRAW_IID(54, 56, 42, 52, 08, 00, 40, 00, 80, 00, 66, 72, 61, 6D, 65, 21);
inline constexpr BrawInterfaceId IID_IBlackmagicRawProcessedImage =
    BRAW_IID(54, 56, 42, 52, 09, 00, 40, 00, 80, 00, 69, 6D, 61, 67, 65, 21);
inline constexpr BrawInterfaceId IID_IBlackmagicRawCallback =
    BRAW_IID(54, 56, 42, 52, 0A, 00, 40, 00, 80, 00, 63, 61, 6C, 6C, 21, 21);

/* Every interface starts with these three operations. */
struct IUnknown {
  /* Writes the object's interface `iid` with a new reference into *out and returns
   * S_OK, or writes NULL and returns E_NOINTERFACE. */
  virtual HRESULT QueryInterface(REFIID iid, void** out) = 0;
  virtual ULONG AddRef() = 0;
  /* Returns the references left; the object is gone when it returns 0. */
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

/* The entry to a loaded library. */
struct IBlackmagicRawFactory : public IUnknown {
  /* A new codec with its own worker threads. */
  virtual HRESULT CreateCodec(struct IBlackmagicRaw** codec) = 0;

 protected:
  ~IBlackmagicRawFactory() = default;
};

/* A codec: opens clips, runs their jobs and calls the registered callback. */
struct IBlackmagicRaw : public IUnknown {
  /* Opens the clip at `fileName` (a path in UTF-8). Fails with E_INVALIDARG for a
   * NULL name and E_FAIL for a file that cannot be read or is not a clip. */
  virtual HRESULT OpenClip(CFStringRef fileName, IBlackmagicRawClip** clip) = 0;

  /* Registers the callback every job of this codec ends in; NULL unregisters. The
   * codec borrows it: it must outlive every job, so call FlushJobs before it goes. */
  virtual HRESULT SetCallback(IBlackmagicRawCallback* callback) = 0;

  /* Returns when every job submitted so far, and every job those jobs' callbacks
   * submitted, has made its callback and the callback has returned. Refused with
   * E_UNEXPECTED from a callback (it would wait for itself). */
  virtual HRESULT FlushJobs() = 0;

 protected:
  ~IBlackmagicRaw() = default;
};

/* An opened clip. QueryInterface also answers IID_IBlackmagicRawClipEx, and
 * IID_IBlackmagicRawClipAudio when the clip has sound. */
struct IBlackmagicRawClip : public IUnknown {
  virtual HRESULT GetWidth(uint32_t* width) = 0;
  virtual HRESULT GetHeight(uint32_t* height) = 0;
  virtual HRESULT GetFrameRate(float* frameRate) = 0;
  virtual HRESULT GetFrameCount(uint64_t* frameCount) = 0;
  /* "HH:MM:SS:FF" (";" before the frames of drop-frame timecode); caller releases.
   * E_INVALIDARG for a frame past the end. */
  virtual HRESULT GetTimecodeForFrame(uint64_t frameIndex, CFStringRef* timecode) = 0;
  /* Caller releases. */
  virtual HRESULT GetCameraType(CFStringRef* cameraType) = 0;
  /* An iterator over the clip's metadata entries, positioned at the first; fails
   * with E_FAIL when the clip has none. */
  virtual HRESULT GetMetadataIterator(IBlackmagicRawMetadataIterator** iterator) = 0;
  /* The value of the first entry named `key`; E_INVALIDARG when there is none. */
  virtual HRESULT GetMetadata(CFStringRef key, Variant* value) = 0;
  /* A copy of the clip's processing attributes, for the caller to change and hand to
   * decode jobs. */
  virtual HRESULT CloneClipProcessingAttributes(
      IBlackmagicRawClipProcessingAttributes** attributes) = 0;
  /* A read job for one frame; submit it to run it. E_INVALIDARG for a frame past the
   * end. */
  virtual HRESULT CreateJobReadFrame(uint64_t frameIndex, IBlackmagicRawJob** job) = 0;

 protected:
  ~IBlackmagicRawClip() = default;
};

/* More about a clip. */
struct IBlackmagicRawClipEx : public IUnknown {
  /* The timecode's base frame rate (the frame rate rounded up to a whole number) and
   * whether it is drop-frame timecode. */
  virtual HRESULT QueryTimecodeInfo(uint32_t* baseFrameRate, bool* isDropFrameTimecode) = 0;

 protected:
  ~IBlackmagicRawClipEx() = default;
};

/* A clip's sound: interleaved signed little-endian integer PCM. */
struct IBlackmagicRawClipAudio : public IUnknown {
  virtual HRESULT GetAudioFormat(uint32_t* format) = 0; /* "pcml" */
  virtual HRESULT GetAudioBitDepth(uint32_t* bitDepth) = 0;
  virtual HRESULT GetAudioChannelCount(uint32_t* channelCount) = 0;
  virtual HRESULT GetAudioSampleRate(uint32_t* sampleRate) = 0;
  /* Sample frames: one sample of every channel. */
  virtual HRESULT GetAudioSampleCount(uint64_t* sampleFrameCount) = 0;
  /* Reads up to `maxSampleFrameCount` sample frames from `sampleFrameIndex` into
   * `buffer`, never more than fit in `bufferSizeBytes`, and reports how many sample
   * frames and bytes it wrote. At or past the end it reads nothing and succeeds.
   * E_INVALIDARG for a NULL pointer, a negative index or a buffer too small for one
   * sample frame; E_FAIL when the clip's sound cannot be read. */
  virtual HRESULT GetAudioSamples(int64_t sampleFrameIndex, void* buffer,
                                  uint32_t bufferSizeBytes, uint32_t maxSampleFrameCount,
                                  uint32_t* sampleFramesRead, uint32_t* bytesRead) = 0;

 protected:
  ~IBlackmagicRawClipAudio() = default;
};

/* Walks a clip's metadata entries in the clip's order. */
struct IBlackmagicRawMetadataIterator : public IUnknown {
  /* Moves to the next entry: S_OK when there is one, S_FALSE at the end. */
  virtual HRESULT Next() = 0;
  /* The current entry's key, kept by the iterator (see Texts above); E_FAIL past
   * the end. */
  virtual HRESULT GetKey(CFStringRef* key) = 0;
  /* The current entry's value into a variant the caller has initialised and
   * clears; E_FAIL past the end or for an entry whose value cannot be given. */
  virtual HRESULT GetData(Variant* data) = 0;

 protected:
  ~IBlackmagicRawMetadataIterator() = default;
};

/* The processing settings a decode job applies for the whole clip. */
struct IBlackmagicRawClipProcessingAttributes : public IUnknown {
  virtual HRESULT GetClipAttribute(BlackmagicRawClipProcessingAttribute attribute,
                                   Variant* value) = 0;
  /* E_INVALIDARG for an unknown or read-only attribute, a wrong variant type or a
   * value the clip does not offer; the attribute is then unchanged. */
  virtual HRESULT SetClipAttribute(BlackmagicRawClipProcessingAttribute attribute,
                                   Variant* value) = 0;

 protected:
  ~IBlackmagicRawClipProcessingAttributes() = default;
};

/* Per-frame processing settings; none are offered. */
struct IBlackmagicRawFrameProcessingAttributes : public IUnknown {
  virtual HRESULT GetFrameAttribute(uint32_t attribute, Variant* value) = 0;
  virtual HRESULT SetFrameAttribute(uint32_t attribute, Variant* value) = 0;

 protected:
  ~IBlackmagicRawFrameProcessingAttributes() = default;
};

/* A unit of asynchronous work. Its creator holds one reference; the codec holds its
 * own from an accepted Submit until the job's callback has returned, so a callback
 * may release the creator's reference at any point. */
struct IBlackmagicRawJob : public IUnknown {
  /* Queues the job. S_OK: it will end in exactly one callback. A refused job
   * (E_FAIL) makes no callback; a job runs at most once (E_UNEXPECTED after). */
  virtual HRESULT Submit() = 0;
  /* Not supported: E_NOTIMPL. */
  virtual HRESULT Abort() = 0;
  virtual HRESULT SetUserData(void* userData) = 0;
  virtual HRESULT GetUserData(void** userData) = 0;

 protected:
  ~IBlackmagicRawJob() = default;
};

/* A frame that has been read, handed to ReadComplete. */
struct IBlackmagicRawFrame : public IUnknown {
  virtual HRESULT GetFrameIndex(uint64_t* frameIndex) = 0;
  /* Caller releases. */
  virtual HRESULT GetTimecode(CFStringRef* timecode) = 0;
  virtual HRESULT SetResolutionScale(BlackmagicRawResolutionScale scale) = 0;
  virtual HRESULT GetResolutionScale(BlackmagicRawResolutionScale* scale) = 0;
  virtual HRESULT SetResourceFormat(BlackmagicRawResourceFormat format) = 0;
  virtual HRESULT GetResourceFormat(BlackmagicRawResourceFormat* format) = 0;
  /* A job that decodes the frame at its resolution scale into its resource format
   * and applies the clip attributes (the clip's own when NULL; their values are
   * taken when the job is created). Frame attributes may be NULL. The job keeps
   * what it needs of the frame, so the read job may be released at once. */
  virtual HRESULT CreateJobDecodeAndProcessFrame(
      IBlackmagicRawClipProcessingAttributes* clipProcessingAttributes,
      IBlackmagicRawFrameProcessingAttributes* frameProcessingAttributes,
      IBlackmagicRawJob** job) = 0;

 protected:
  ~IBlackmagicRawFrame() = default;
};

/* A decoded picture, handed to ProcessComplete. It belongs to its job and lives as
 * long as the job does (AddRef it to keep it longer). */
struct IBlackmagicRawProcessedImage : public IUnknown {
  virtual HRESULT GetWidth(uint32_t* width) = 0;
  virtual HRESULT GetHeight(uint32_t* height) = 0;
  /* The pixels: `height` rows of `width` × 4 bytes, packed, in the resource format. */
  virtual HRESULT GetResource(void** resource) = 0;
  virtual HRESULT GetResourceFormat(BlackmagicRawResourceFormat* format) = 0;
  virtual HRESULT GetResourceSizeBytes(uint32_t* sizeBytes) = 0;

 protected:
  ~IBlackmagicRawProcessedImage() = default;
};

/* What a program implements to receive the results of jobs. Called on the codec's
 * worker threads, several at once, in any frame order. `job` is the job that ended;
 * the codec holds a reference to it for the length of the call. A callback may
 * create and submit further jobs. It must not call FlushJobs or release the codec. */
struct IBlackmagicRawCallback : public IUnknown {
  /* A read job ended: `frame` is the frame read when `result` is S_OK, else NULL. */
  virtual void ReadComplete(IBlackmagicRawJob* job, HRESULT result,
                            IBlackmagicRawFrame* frame) = 0;
  /* A decode-and-process job ended: `processedImage` is the picture when `result`
   * is S_OK, else NULL. */
  virtual void ProcessComplete(IBlackmagicRawJob* job, HRESULT result,
                               IBlackmagicRawProcessedImage* processedImage) = 0;
  /* A decode-only job ended (such jobs are not offered; never called). */
  virtual void DecodeComplete(IBlackmagicRawJob* job, HRESULT result) = 0;
  /* Trimming (not offered; never called). */
  virtual void TrimProgress(IBlackmagicRawJob* job, float progress) = 0;
  virtual void TrimComplete(IBlackmagicRawJob* job, HRESULT result) = 0;
  /* Sidecar files (not read; never called). */
  virtual void SidecarMetadataParseWarning(IBlackmagicRawClip* clip, CFStringRef fileName,
                                           uint32_t lineNumber, CFStringRef info) = 0;
  virtual void SidecarMetadataParseError(IBlackmagicRawClip* clip, CFStringRef fileName,
                                         uint32_t lineNumber, CFStringRef info) = 0;
  /* Pipeline preparation (not offered; never called). */
  virtual void PreparePipelineComplete(void* userData, HRESULT result) = 0;
  /* Asynchronous sound reads (not offered; never called). */
  virtual void ReadAudioComplete(IBlackmagicRawJob* job, HRESULT result,
                                 uint32_t sampleFramesRead) = 0;

 protected:
  ~IBlackmagicRawCallback() = default;
};

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The dispatch layer (dispatch/dispatch.cc, compiled into programs).
 *
 * CreateBlackmagicRawFactoryInstanceFromPath(folder): `folder` names the folder that
 * contains "BlackmagicRawAPI.framework". Under one process-wide mutex, when no
 * library is loaded yet, it loads the shared object
 *     <folder>/BlackmagicRawAPI.framework/BlackmagicRawAPI
 * (dlopen, local symbols) and looks up CreateBlackmagicRawFactoryInstance,
 * VariantInit, VariantClear, SafeArrayCreate and SafeArrayDestroy by name. When the
 * file is missing, will not load or lacks any of them, nothing stays loaded (a later
 * call may try another folder) and the result is NULL. Once a library is loaded,
 * every later call uses it, whatever folder it names, and the library is never
 * unloaded. The result is a new factory (caller releases), or NULL.
 *
 * VariantInit, VariantClear, SafeArrayCreate and SafeArrayDestroy forward to the
 * loaded library; before one is loaded they return E_FAIL (NULL for SafeArrayCreate)
 * and touch nothing.
 */
IBlackmagicRawFactory* CreateBlackmagicRawFactoryInstanceFromPath(CFStringRef loadPath);

/* Sets the variant to empty. */
HRESULT VariantInit(Variant* variant);
/* Releases what the variant holds and sets it to empty. */
HRESULT VariantClear(Variant* variant);
/* A zero-filled array of `count` elements of a numeric variant type; NULL for another
 * type or when it will not fit in memory. */
SafeArray* SafeArrayCreate(BlackmagicRawVariantType elementType, uint32_t count);
HRESULT SafeArrayDestroy(SafeArray* array);

/* The entry points the SDK library itself exports, looked up by the dispatch layer
 * under these names. */
typedef IBlackmagicRawFactory* (*BrawCreateFactoryFn)(void);
typedef HRESULT (*BrawVariantFn)(Variant* variant);
typedef SafeArray* (*BrawSafeArrayCreateFn)(BlackmagicRawVariantType elementType,
                                            uint32_t count);
typedef HRESULT (*BrawSafeArrayDestroyFn)(SafeArray* array);

#define BRAW_LIBRARY_FILE "BlackmagicRawAPI.framework/BlackmagicRawAPI"

#ifdef __cplusplus
}
#endif

#endif /* BLACKMAGIC_RAW_API_H_ */

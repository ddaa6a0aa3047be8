/*
 * CrmSdk: our stand-in for the Canon Cinema RAW Light SDK.
 *
 * It offers the operations tavro-crm calls, under the same names, and decodes the
 * stand-in's own frames (a small header in front of a baseline JPEG picture, see
 * README.md). Frames of real clips are refused cleanly; the information of a real clip
 * (picture size, camera, creation time, serial number, firmware, lens) is read from
 * where real clips keep it.
 *
 * Every call returns 0 on success or one of the CRM_ERR_* codes; the text of the last
 * failure is available through CrmGetLastError. Every call except
 * CrmInitializeSDKWithDevice and CrmGetLastError needs a started SDK.
 *
 * Threads: CrmGetImage may run concurrently on different process references; a process
 * reference is used by one thread at a time. The other calls are safe to make from any
 * thread, except that start-up and shutdown must not race with any other call.
 */
#ifndef CRMSDK_H_
#define CRMSDK_H_

#include <stdint.h>

#if defined(__GNUC__)
#define CRM_API __attribute__((visibility("default")))
#else
#define CRM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. */
enum {
  CRM_OK = 0,
  CRM_ERR_NOT_STARTED = (int32_t)0x80010001,     /* the SDK has not been started */
  CRM_ERR_ALREADY_STARTED = (int32_t)0x80010002, /* a second start without a shutdown */
  CRM_ERR_START_REFUSED = (int32_t)0x80010003,   /* the device could not be started */
  CRM_ERR_PARAMETER = (int32_t)0x80010004,       /* a null pointer, bad size or bad value */
  CRM_ERR_BUFFER_TOO_SMALL = (int32_t)0x80010005,
  CRM_ERR_BAD_HEADER_PACK = (int32_t)0x80010006, /* not a header pack built by this SDK */
  CRM_ERR_BAD_METADATA = (int32_t)0x80010007,    /* metadata box or CRAW entry unusable */
  CRM_ERR_NOT_AVAILABLE = (int32_t)0x80010008,   /* the clip does not carry this item */
  CRM_ERR_UNKNOWN_ITEM = (int32_t)0x80010009,    /* no such image-information identifier */
  CRM_ERR_UNSUPPORTED_FRAME = (int32_t)0x8001000A, /* a frame this SDK cannot decode */
  CRM_ERR_DECODE = (int32_t)0x8001000B,          /* the frame's picture is damaged */
  CRM_ERR_OUT_OF_MEMORY = (int32_t)0x8001000C
};

/* Device for CrmInitializeSDKWithDevice: decoding on the processor. */
#define CRM_DEVICE_CPU 1

/* Format identifier of Cinema RAW Light clips, as returned by CrmGetFormatId. */
#define CRM_FORMAT_CINEMA_RAW_LIGHT 0x43524C31u

/* Kinds of the header-pack sources. */
#define CRM_SOURCE_METADATA_BOX 1u     /* the clip's Canon metadata box ("uuid"), whole */
#define CRM_SOURCE_CRAW_ENTRY 2u       /* the video track's "CRAW" sample entry, whole */
#define CRM_SOURCE_TIMED_METADATA 0x10001u /* the timed metadata of the frame to decode */

/* Image-information identifiers for CrmGetImageInfo. */
#define CRM_INFO_WIDTH 1u          /* int32_t, full-resolution width */
#define CRM_INFO_HEIGHT 2u         /* int32_t, full-resolution height */
#define CRM_INFO_CREATED 0x20001u  /* text: "YYYY:MM:DD HH:MM:SS" */
#define CRM_INFO_CAMERA 0x30001u   /* text: camera model */
#define CRM_INFO_FIRMWARE 0x30002u /* text: firmware version */
#define CRM_INFO_SERIAL 0x30003u   /* text: body serial number */
#define CRM_INFO_LENS 0x30004u     /* text: lens model */

/* Text results are written NUL-terminated into a buffer of this many bytes; longer
 * values are cut to CRM_INFO_TEXT_SIZE - 1 bytes. */
#define CRM_INFO_TEXT_SIZE 512

/* One source of a header pack. */
typedef struct CrmHeaderSource {
  uint32_t kind;    /* CRM_SOURCE_* */
  const void* data; /* the bytes, as taken out of the clip's container */
  uint32_t size;    /* their count */
} CrmHeaderSource;

/* Development-parameter record for CrmGetImage: 20 words. */
#define CRM_DEVELOP_PARAM_SIZE 80u
#define CRM_DEVELOP_PARAM_TAG 0x40001u
/* Word 0: CRM_DEVELOP_PARAM_SIZE; word 1: CRM_DEVELOP_PARAM_TAG; word 2: format id;
 * word 11: look (3 standard, 5 clip look); word 17: clip-look selector. The other words
 * are accepted as given. */

/* Output-image record for CrmGetOutImageSize and CrmGetImage: 16 words. */
#define CRM_OUT_IMAGE_SIZE 64u
#define CRM_OUT_IMAGE_TAG 0x40002u
/* Word 0: CRM_OUT_IMAGE_SIZE; word 1: CRM_OUT_IMAGE_TAG; word 2: format id; words 7, 8:
 * full-resolution width and height; word 15: reduction 1, 2, 4 or 8 (the output is the
 * full size divided by it, rounded up). The other words are accepted as given. */

typedef struct CrmProcess* CrmProcessRef;

/* Starts the SDK on `device` (CRM_DEVICE_CPU); `reserved` must be null. */
CRM_API int32_t CrmInitializeSDKWithDevice(int32_t device, void* reserved);

/* Writes the description of the last failure, NUL-terminated, into `buffer` of `size`
 * bytes ("no error" when nothing has failed). Works whether or not the SDK runs. */
CRM_API int32_t CrmGetLastError(char* buffer, int32_t size);

/* Sets the folder that holds the "CanonLUTs" folder. `flag` 1 makes it the folder used
 * from now on. The folder is remembered, not read, by this stand-in. */
CRM_API int32_t CrmSetLUTsDirectory(const char* directory, int32_t flag);

/* Builds a header pack from `count` sources (each kind at most once; the metadata box and
 * the CRAW entry are required) into `pack` of `capacity` bytes and stores its byte count
 * in `*packSize`. */
CRM_API int32_t CrmCreateHeaderPack(const CrmHeaderSource* sources, uint32_t count,
                                    void* pack, uint32_t capacity, uint32_t* packSize);

/* Stores the format identifier of the clip described by a header pack. */
CRM_API int32_t CrmGetFormatId(const void* pack, uint32_t packSize, uint32_t* formatId);

/* Reads one image-information item. `result` receives an int32_t for CRM_INFO_WIDTH and
 * CRM_INFO_HEIGHT, and CRM_INFO_TEXT_SIZE bytes of NUL-terminated text for the others.
 * CRM_ERR_NOT_AVAILABLE when the clip does not carry the item. */
CRM_API int32_t CrmGetImageInfo(uint32_t formatId, const void* pack, uint32_t packSize,
                                uint32_t infoId, void* result);

/* Creates a process reference for decoding frames of `formatId`. `device` must be
 * CRM_DEVICE_CPU; `option`, `quality` and `threadHint` are recorded and otherwise
 * ignored by this stand-in. */
CRM_API int32_t CrmCreateProcessRef(CrmProcessRef* ref, uint32_t formatId, uint32_t device,
                                    uint32_t option, uint32_t quality, uint32_t threadHint);

/* Stores the size of the picture CrmGetImage delivers for `outImage`. */
CRM_API int32_t CrmGetOutImageSize(const void* outImage, uint32_t* width, uint32_t* height,
                                   const void* pack, uint32_t packSize);

/* Decodes one compressed frame into `buffer` of `bufferSize` bytes as rows of
 * `channels` (3) samples of `bitsPerSample` (8) bits, R, G, B, `rowBytes` apart, the
 * top row first when `topDown` is 1 (the bottom row first when 0). `*written` receives the
 * bytes written. `pack` must be the frame's own header pack. */
CRM_API int32_t CrmGetImage(CrmProcessRef ref, void* buffer, uint32_t bufferSize,
                            uint32_t* written, uint32_t bitsPerSample, uint32_t channels,
                            uint32_t rowBytes, uint32_t topDown, const void* frame,
                            uint32_t frameSize, const void* developParam,
                            const void* outImage, const void* pack, uint32_t packSize);

/* Releases a process reference; null is allowed. */
CRM_API int32_t CrmReleaseProcessRef(CrmProcessRef ref);

/* Shuts the SDK down. Process references still open are released. */
CRM_API int32_t CrmTerminateSDK(void);

#ifdef __cplusplus
}
#endif

#endif /* CRMSDK_H_ */

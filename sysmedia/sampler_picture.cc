#include "sysmedia/sampler_picture.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

extern "C" {
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavutil/macros.h>
#include <libavutil/opt.h>
}

namespace sysmedia {

namespace {

// The libavfilter calls the tone mapping makes, from the library matching
// the headers, loaded once for the process; null when it cannot be loaded.
struct FilterApi {
  decltype(&avfilter_graph_alloc) graph_alloc;
  decltype(&avfilter_graph_free) graph_free;
  decltype(&avfilter_get_by_name) get_by_name;
  decltype(&avfilter_graph_create_filter) create_filter;
  decltype(&avfilter_inout_alloc) inout_alloc;
  decltype(&avfilter_inout_free) inout_free;
  decltype(&avfilter_graph_parse_ptr) parse;
  decltype(&avfilter_graph_config) config;
  decltype(&av_buffersrc_add_frame) add_frame;
  decltype(&av_buffersink_get_frame) get_frame;
};

const FilterApi* load_filter_api() {
  void* library = dlopen("libavfilter.so." AV_STRINGIFY(LIBAVFILTER_VERSION_MAJOR),
                         RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  static FilterApi api;
  bool found = true;
  auto find = [library, &found](auto* slot, const char* name) {
    *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(dlsym(library, name));
    found = found && *slot != nullptr;
  };
  find(&api.graph_alloc, "avfilter_graph_alloc");
  find(&api.graph_free, "avfilter_graph_free");
  find(&api.get_by_name, "avfilter_get_by_name");
  find(&api.create_filter, "avfilter_graph_create_filter");
  find(&api.inout_alloc, "avfilter_inout_alloc");
  find(&api.inout_free, "avfilter_inout_free");
  find(&api.parse, "avfilter_graph_parse_ptr");
  find(&api.config, "avfilter_graph_config");
  find(&api.add_frame, "av_buffersrc_add_frame");
  find(&api.get_frame, "av_buffersink_get_frame");
  // The library stays loaded for the rest of the process.
  return found ? &api : nullptr;
}

const FilterApi* filter_api() {
  static const FilterApi* const api = load_filter_api();  // once, whatever the thread
  return api;
}

// Linear light with the usual 100 cd/m2 nominal peak, BT.709 primaries in
// linear light, Hable's curve without desaturation, then BT.709's transfer:
// the common conversion of HDR video to standard range. Float in between,
// 8-bit full-range planar RGB out.
constexpr char kToneMapChain[] =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,"
    "tonemap=tonemap=hable:desat=0,zscale=t=bt709:m=bt709:r=pc,format=gbrp";

// The format the shrunk picture has on its way to the filters: 4:4:4, and
// deep enough for any source.
constexpr AVPixelFormat kToneMapInput = AV_PIX_FMT_YUV444P16;

struct InOutFreer {
  void operator()(AVFilterInOut* list) const { filter_api()->inout_free(&list); }
};
using InOutPtr = std::unique_ptr<AVFilterInOut, InOutFreer>;

}  // namespace

// A graph exists only once the library is loaded.
void FilterGraphFreer::operator()(AVFilterGraph* graph) const { filter_api()->graph_free(&graph); }

bool ToneMapper::build(const AVFrame& picture) {
  graph_.reset();
  source_ = nullptr;
  sink_ = nullptr;
  const FilterApi* api = filter_api();
  if (api == nullptr) return false;
  graph_.reset(api->graph_alloc());
  if (!graph_) return false;
  AVFilterGraph* graph = graph_.get();
  // One thread: the sampler already runs one picture maker per core.
  graph->nb_threads = 1;
  char args[160];
  std::snprintf(args, sizeof args, "video_size=%dx%d:pix_fmt=%d:time_base=1/1:pixel_aspect=1/1",
                picture.width, picture.height, picture.format);
  const AVPixelFormat out_formats[] = {AV_PIX_FMT_GBRP, AV_PIX_FMT_NONE};
  if (api->create_filter(&source_, api->get_by_name("buffer"), "in", args, nullptr, graph) < 0 ||
      api->create_filter(&sink_, api->get_by_name("buffersink"), "out", nullptr, nullptr, graph) <
          0 ||
      av_opt_set_int_list(sink_, "pix_fmts", out_formats, AV_PIX_FMT_NONE,
                          AV_OPT_SEARCH_CHILDREN) < 0) {
    graph_.reset();
    return false;
  }
  // The chain's open input is fed by the source, its open output feeds the sink.
  InOutPtr chain_input(api->inout_alloc());
  InOutPtr chain_output(api->inout_alloc());
  if (!chain_input || !chain_output) {
    graph_.reset();
    return false;
  }
  chain_input->name = av_strdup("in");
  chain_input->filter_ctx = source_;
  chain_output->name = av_strdup("out");
  chain_output->filter_ctx = sink_;
  AVFilterInOut* inputs = chain_output.release();
  AVFilterInOut* outputs = chain_input.release();
  const int parsed = api->parse(graph, kToneMapChain, &inputs, &outputs, nullptr);
  api->inout_free(&inputs);
  api->inout_free(&outputs);
  if (parsed < 0 || api->config(graph, nullptr) < 0) {
    graph_.reset();
    return false;
  }
  width_ = picture.width;
  height_ = picture.height;
  return true;
}

bool ToneMapper::convert(FramePtr picture, uint8_t* rgb) {
  if (!picture) return false;
  if (!graph_ || picture->width != width_ || picture->height != height_) {
    if (!build(*picture)) return false;
  }
  if (!converted_) converted_ = make_frame();
  if (!converted_) return false;
  picture->pts = count_++;
  AVFrame* raw = picture.release();
  // The source takes the picture's buffers; the frame itself is ours.
  const FilterApi* api = filter_api();  // loaded: the graph exists
  const int added = api->add_frame(source_, raw);
  av_frame_free(&raw);
  if (added < 0) {
    graph_.reset();  // start afresh with the next picture
    return false;
  }
  if (api->get_frame(sink_, converted_.get()) < 0) {
    graph_.reset();
    return false;
  }
  const AVFrame& out = *converted_;
  bool ok = out.format == AV_PIX_FMT_GBRP && out.width == width_ && out.height == height_;
  // Planar G, B, R to packed R, G, B.
  for (int y = 0; ok && y < height_; ++y) {
    const uint8_t* green = out.data[0] + static_cast<ptrdiff_t>(y) * out.linesize[0];
    const uint8_t* blue = out.data[1] + static_cast<ptrdiff_t>(y) * out.linesize[1];
    const uint8_t* red = out.data[2] + static_cast<ptrdiff_t>(y) * out.linesize[2];
    uint8_t* row = rgb + static_cast<size_t>(y) * width_ * 3;
    for (int x = 0; x < width_; ++x) {
      row[3 * x] = red[x];
      row[3 * x + 1] = green[x];
      row[3 * x + 2] = blue[x];
    }
  }
  av_frame_unref(converted_.get());
  return ok;
}

PictureMaker::PictureMaker(int width, int height, int rotation, ColourTags track)
    : width_(width), height_(height), rotation_(rotation), track_colour_(track) {}

void turn_rgb(const uint8_t* from, int width, int height, int rotation, uint8_t* to) {
  const size_t row = static_cast<size_t>(width) * 3;
  if (rotation == 0) {
    std::memcpy(to, from, row * height);
    return;
  }
  if (rotation == 180) {
    for (int y = 0; y < height; ++y) {
      const uint8_t* in = from + (height - 1 - y) * row;
      uint8_t* out = to + y * row;
      for (int x = 0; x < width; ++x) {
        std::memcpy(out + 3 * x, in + 3 * (width - 1 - x), 3);
      }
    }
    return;
  }
  // The turned picture is height wide and width tall.
  const int out_width = height;
  const int out_height = width;
  for (int y = 0; y < out_height; ++y) {
    uint8_t* out = to + static_cast<size_t>(y) * out_width * 3;
    for (int x = 0; x < out_width; ++x) {
      // Clockwise: the top row comes from the left column, read upwards;
      // anticlockwise: from the right column, read downwards.
      int source_x = rotation == 90 ? y : width - 1 - y;
      int source_y = rotation == 90 ? height - 1 - x : x;
      std::memcpy(out + 3 * x, from + source_y * row + 3 * static_cast<size_t>(source_x), 3);
    }
  }
}

bool PictureMaker::make_tone_mapped(const AVFrame& frame, const Colour& colour,
                                    const Light& light, int scaled_width, int scaled_height,
                                    uint8_t* target) {
  // YUV to YUV of one range: libswscale only resamples, the values keep
  // their meaning for the filters to read from the tags. (An RGB source is
  // turned into YUV of the matrix and range the tags will say.)
  SwsContext* scaler = sws_getCachedContext(
      hdr_scaler_.release(), frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
      scaled_width, scaled_height, kToneMapInput, SWS_AREA | SWS_ACCURATE_RND, nullptr, nullptr,
      nullptr);
  hdr_scaler_.reset(scaler);
  if (scaler == nullptr) return false;
  const int* coefficients = sws_getCoefficients(sws_matrix(colour.matrix));
  const int full = colour.range == AVCOL_RANGE_JPEG ? 1 : 0;
  sws_setColorspaceDetails(scaler, coefficients, full, coefficients, full, 0, 1 << 16, 1 << 16);
  // A picture of its own each time: the filters keep hold of what they are
  // given until they are done with it.
  FramePtr shrunk = make_frame();
  if (!shrunk) return false;
  shrunk->format = kToneMapInput;
  shrunk->width = scaled_width;
  shrunk->height = scaled_height;
  // The tags and the light-level side data the tone curve reads.
  if (av_frame_get_buffer(shrunk.get(), 0) < 0 || av_frame_copy_props(shrunk.get(), &frame) < 0) {
    return false;
  }
  shrunk->colorspace = colour.matrix;
  shrunk->color_range = colour.range;
  shrunk->color_trc = light.transfer;
  // HDR video without primaries is BT.2020 video.
  shrunk->color_primaries =
      light.primaries == AVCOL_PRI_UNSPECIFIED ? AVCOL_PRI_BT2020 : light.primaries;
  if (sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, shrunk->data,
                shrunk->linesize) != scaled_height) {
    return false;
  }
  return tone_mapper_.convert(std::move(shrunk), target);
}

bool PictureMaker::make(const AVFrame& frame, uint8_t* rgb) {
  const bool quarter = rotation_ == 90 || rotation_ == 270;
  const int scaled_width = quarter ? height_ : width_;
  const int scaled_height = quarter ? width_ : height_;
  uint8_t* target = rgb;
  if (rotation_ != 0) {
    unturned_.resize(picture_bytes());
    target = unturned_.data();
  }
  const Light light = frame_light(frame, track_colour_);
  if (is_hdr_transfer(light.transfer)) {
    if (!make_tone_mapped(frame, frame_colour(frame, track_colour_), light, scaled_width,
                          scaled_height, target)) {
      return false;
    }
    if (rotation_ != 0) turn_rgb(target, scaled_width, scaled_height, rotation_, rgb);
    return true;
  }
  // Area averaging when shrinking (it is bilinear when enlarging); full
  // chroma interpolation so colour edges stay where the luma edges are.
  // sws_getCachedContext frees the old context whenever it makes a new one.
  SwsContext* previous = scaler_.get();
  SwsContext* scaler = sws_getCachedContext(
      scaler_.release(), frame.width, frame.height, static_cast<AVPixelFormat>(frame.format),
      scaled_width, scaled_height, AV_PIX_FMT_RGB24,
      SWS_AREA | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  scaler_.reset(scaler);
  if (scaler == nullptr) return false;
  const bool same_input = frame.width == scaled_from_.width &&
                          frame.height == scaled_from_.height && frame.format == scaled_from_.format;
  if (scaler != previous || !same_input) {
    // A new context (possibly at the old address) starts with default colour details.
    scaled_from_ = {frame.width, frame.height, frame.format};
    colour_ = Colour{AVCOL_SPC_UNSPECIFIED, AVCOL_RANGE_UNSPECIFIED};
  }
  Colour colour = frame_colour(frame, track_colour_);
  if (colour.matrix != colour_.matrix || colour.range != colour_.range) {
    const int* coefficients = sws_getCoefficients(sws_matrix(colour.matrix));
    // RGB output is always full range.
    sws_setColorspaceDetails(scaler, coefficients, colour.range == AVCOL_RANGE_JPEG ? 1 : 0,
                             sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
    colour_ = colour;
  }

  uint8_t* planes[4] = {target, nullptr, nullptr, nullptr};
  int strides[4] = {scaled_width * 3, 0, 0, 0};
  int rows = sws_scale(scaler, frame.data, frame.linesize, 0, frame.height, planes, strides);
  if (rows != scaled_height) return false;
  if (rotation_ != 0) turn_rgb(target, scaled_width, scaled_height, rotation_, rgb);
  return true;
}

}  // namespace sysmedia

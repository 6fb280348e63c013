#include "http-client/content_decoding.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <climits>

#include "utils/ascii.hpp"

namespace http_client {

namespace {

// More stacked codings than this are refused: each one holds a decoder's state.
constexpr std::size_t stage_limit = 5;
// What one stage hands the next at a time.
constexpr std::size_t stage_buffer = 32 * 1024;
// The largest zstd window taken (8 MiB), the most an HTTP encoder may use; a frame that asks
// for more would make the decoder hold that much. Stacked zstd codings share that budget, or
// five of them would hold five windows.
constexpr int zstd_window_log_max = 23;

int zstd_window_log_for(std::size_t zstd_stages) {
  int log = zstd_window_log_max;
  for (std::size_t share = 1; share < zstd_stages; share *= 2) --log;
  return log;
}

TransportError decode_error(ProtocolError::Kind kind) {
  return TransportError(TransportError::Kind::Decode, share_error(ProtocolError(kind)));
}

}  // namespace

class ContentDecoder::Stage {
 public:
  virtual ~Stage() = default;
  // Decodes from `input` (advancing it) into `out`; the bytes written. Called with empty
  // input too, to let out what the stage still holds. After its stream ends a stage takes
  // and drops whatever follows.
  virtual std::expected<std::size_t, TransportError> run(std::string_view& input, char* out,
                                                         std::size_t capacity) = 0;
};

namespace {

uInt clamp_to_uint(std::size_t size) {
  return static_cast<uInt>(std::min<std::size_t>(size, UINT_MAX));
}

class ZlibStage final : public ContentDecoder::Stage {
 public:
  // gzip, or deflate: the zlib format, or the raw deflate that some servers send instead,
  // told apart by the first two bytes.
  explicit ZlibStage(bool gzip) {
    if (gzip) start(16 + MAX_WBITS);
  }
  ~ZlibStage() override {
    if (started_) inflateEnd(&stream_);
  }

  std::expected<std::size_t, TransportError> run(std::string_view& input, char* out,
                                                 std::size_t capacity) override {
    std::size_t written = 0;
    if (!started_) {
      if (failed_) return std::unexpected(decode_error(ProtocolError::Kind::BadContentCoding));
      const std::size_t taken = std::min(input.size(), 2 - held_.size());
      held_.append(input.substr(0, taken));
      input.remove_prefix(taken);
      if (held_.size() < 2) return 0;
      const auto first = static_cast<unsigned char>(held_[0]);
      const auto second = static_cast<unsigned char>(held_[1]);
      const bool zlib =
          (first & 0x0F) == 8 && (first >> 4) <= 7 && (first * 256 + second) % 31 == 0;
      start(zlib ? MAX_WBITS : -MAX_WBITS);
      if (!started_) return std::unexpected(decode_error(ProtocolError::Kind::BadContentCoding));
      std::string_view held = held_;
      auto step = inflate_into(held, out, capacity);
      if (!step) return step;
      held_.clear();
      written = *step;
    }
    auto step = inflate_into(input, out + written, capacity - written);
    if (!step) return step;
    return written + *step;
  }

 private:
  void start(int window_bits) {
    stream_ = z_stream{};
    started_ = inflateInit2(&stream_, window_bits) == Z_OK;
    failed_ = !started_;
  }

  std::expected<std::size_t, TransportError> inflate_into(std::string_view& input, char* out,
                                                          std::size_t capacity) {
    if (ended_) {
      input = {};
      return 0;
    }
    if (capacity == 0) return 0;
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = clamp_to_uint(input.size());
    stream_.next_out = reinterpret_cast<Bytef*>(out);
    stream_.avail_out = clamp_to_uint(capacity);
    const int status = inflate(&stream_, Z_NO_FLUSH);
    input.remove_prefix(clamp_to_uint(input.size()) - stream_.avail_in);
    const std::size_t written = clamp_to_uint(capacity) - stream_.avail_out;
    if (status == Z_STREAM_END) {
      // What follows the stream is no part of the body.
      ended_ = true;
      input = {};
    } else if (status != Z_OK && status != Z_BUF_ERROR) {
      return std::unexpected(decode_error(ProtocolError::Kind::BadContentCoding));
    }
    return written;
  }

  bool started_ = false;
  bool failed_ = false;
  bool ended_ = false;
  std::string held_;  // the first bytes of a deflate body, until they tell its format
  z_stream stream_{};
};

class ZstdStage final : public ContentDecoder::Stage {
 public:
  explicit ZstdStage(int window_log_max) : context_(ZSTD_createDCtx()) {
    if (context_ != nullptr) {
      ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, window_log_max);
    }
  }
  ~ZstdStage() override { ZSTD_freeDCtx(context_); }

  std::expected<std::size_t, TransportError> run(std::string_view& input, char* out,
                                                 std::size_t capacity) override {
    if (context_ == nullptr) {
      return std::unexpected(decode_error(ProtocolError::Kind::BadContentCoding));
    }
    ZSTD_inBuffer in{input.data(), input.size(), 0};
    ZSTD_outBuffer output{out, capacity, 0};
    const std::size_t status = ZSTD_decompressStream(context_, &output, &in);
    if (ZSTD_isError(status)) {
      return std::unexpected(decode_error(ProtocolError::Kind::BadContentCoding));
    }
    input.remove_prefix(in.pos);
    return output.pos;
  }

 private:
  ZSTD_DCtx* context_;
};

}  // namespace

ContentDecoder::ContentDecoder() = default;
ContentDecoder::ContentDecoder(ContentDecoder&&) noexcept = default;
ContentDecoder& ContentDecoder::operator=(ContentDecoder&&) noexcept = default;
ContentDecoder::~ContentDecoder() = default;

std::optional<ContentDecoder> ContentDecoder::for_codings(
    const std::vector<std::string_view>& values) {
  // Codings are listed in the order they were applied.
  std::vector<std::string_view> codings;
  for (std::string_view value : values) {
    while (!value.empty()) {
      const auto comma = value.find(',');
      const std::string_view coding = utils::trim_blanks(value.substr(0, comma));
      if (!coding.empty() && !utils::ascii_iequals(coding, "identity")) codings.push_back(coding);
      value = comma == std::string_view::npos ? std::string_view() : value.substr(comma + 1);
    }
  }
  if (codings.empty()) return std::nullopt;
  ContentDecoder decoder;
  if (codings.size() > stage_limit) {
    decoder.refused_ = decode_error(ProtocolError::Kind::Unsupported);
    return decoder;
  }
  const auto zstd_stages = static_cast<std::size_t>(
      std::count_if(codings.begin(), codings.end(),
                    [](std::string_view coding) { return utils::ascii_iequals(coding, "zstd"); }));
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    if (utils::ascii_iequals(*coding, "gzip") || utils::ascii_iequals(*coding, "x-gzip")) {
      decoder.stages_.push_back(std::make_unique<ZlibStage>(true));
    } else if (utils::ascii_iequals(*coding, "deflate")) {
      decoder.stages_.push_back(std::make_unique<ZlibStage>(false));
    } else if (utils::ascii_iequals(*coding, "zstd")) {
      decoder.stages_.push_back(std::make_unique<ZstdStage>(zstd_window_log_for(zstd_stages)));
    } else {
      decoder.stages_.clear();
      decoder.refused_ = decode_error(ProtocolError::Kind::Unsupported);
      return decoder;
    }
  }
  decoder.inputs_.resize(decoder.stages_.size());
  return decoder;
}

void ContentDecoder::feed(std::string encoded) {
  if (!encoded.empty()) fed_bytes_ = true;
  if (inputs_.empty()) return;
  inputs_.front().bytes = std::move(encoded);
  inputs_.front().used = 0;
}

std::expected<std::string, TransportError> ContentDecoder::decode(std::size_t limit) {
  if (refused_ && fed_bytes_) return std::unexpected(*refused_);
  if (stages_.empty()) return std::string();
  std::string out(limit, '\0');
  std::size_t filled = 0;
  while (filled < limit) {
    auto written = pull(stages_.size() - 1, out.data() + filled, limit - filled);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written == 0) break;
    filled += *written;
  }
  out.resize(filled);
  return out;
}

// Output of stage `index`, taking input from the stage before it (or the fed body) only when
// the stage has let out everything it could.
std::expected<std::size_t, TransportError> ContentDecoder::pull(std::size_t index, char* out,
                                                                std::size_t capacity) {
  Input& input = inputs_[index];
  for (;;) {
    std::string_view rest(input.bytes);
    rest.remove_prefix(input.used);
    const std::size_t before = rest.size();
    auto written = stages_[index]->run(rest, out, capacity);
    if (!written) return written;
    input.used += before - rest.size();
    if (*written > 0) return written;
    // Nothing out and input left untaken: the stage can make no progress.
    if (!rest.empty()) return std::unexpected(decode_error(ProtocolError::Kind::BadContentCoding));
    if (index == 0) return 0;
    input.bytes.resize(stage_buffer);
    auto refill = pull(index - 1, input.bytes.data(), input.bytes.size());
    if (!refill) return refill;
    input.bytes.resize(*refill);
    input.used = 0;
    if (*refill == 0) return 0;
  }
}

}  // namespace http_client

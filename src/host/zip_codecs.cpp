#include "host/zip_codecs.h"

#include <bzlib.h>
#include <lzma.h>
#include <zstd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "host/zip_view.h"

namespace magpie::detail {
namespace {

// Each call hands the libraries at most this much, which their 32-bit
// counters hold.
constexpr size_t kMaxStep = 1u << 30;

// A back-reference never reaches further than what was decoded before it,
// and no member delivers more than the view's bound: a dictionary or window
// larger than that is never needed, whatever the member claims.
constexpr uint64_t kMaxHistory = static_cast<uint64_t>(kZipMemberReadLimit);

// --- bzip2 ------------------------------------------------------------------

class Bzip2Codec : public MemberCodec {
public:
    bool init() {
        ready_ = BZ2_bzDecompressInit(&s_, 0, 0) == BZ_OK;
        return ready_;
    }
    ~Bzip2Codec() override {
        if (ready_) BZ2_bzDecompressEnd(&s_);
    }
    CodecStep decode(const unsigned char*& in, size_t& in_left, char*& out, size_t& out_left) override {
        s_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in));
        s_.avail_in = static_cast<unsigned>(std::min(in_left, kMaxStep));
        s_.next_out = out;
        s_.avail_out = static_cast<unsigned>(std::min(out_left, kMaxStep));
        const unsigned in_given = s_.avail_in, out_given = s_.avail_out;
        const int r = BZ2_bzDecompress(&s_);
        in += in_given - s_.avail_in;
        in_left -= in_given - s_.avail_in;
        out += out_given - s_.avail_out;
        out_left -= out_given - s_.avail_out;
        if (r == BZ_STREAM_END) return CodecStep::kEnd;
        return r == BZ_OK ? CodecStep::kMore : CodecStep::kFailed;
    }

private:
    bz_stream s_{};
    bool ready_ = false;
};

// --- LZMA ---------------------------------------------------------------------

// A ZIP LZMA member starts with the encoder's version (2 bytes), the length
// of the properties (2 bytes, 5 for LZMA) and the properties: one byte for
// the literal and position bits, four for the dictionary size. The raw
// LZMA data follows, with or without an end marker; the inflated size from
// the directory tells the decoder where it ends when there is none.
constexpr size_t kLzmaHeader = 9;
constexpr uint16_t kLzmaPropertiesLength = 5;

class LzmaCodec : public MemberCodec {
public:
    explicit LzmaCodec(uint64_t size) : size_(size) {}
    ~LzmaCodec() override {
        if (ready_) lzma_end(&s_);
    }
    CodecStep decode(const unsigned char*& in, size_t& in_left, char*& out, size_t& out_left) override {
        if (!ready_) {
            const size_t take = std::min(in_left, kLzmaHeader - header_length_);
            std::memcpy(header_ + header_length_, in, take);
            header_length_ += take;
            in += take;
            in_left -= take;
            if (header_length_ < kLzmaHeader) return CodecStep::kMore;
            if (!start()) return CodecStep::kFailed;
        }
        s_.next_in = in;
        s_.avail_in = std::min(in_left, kMaxStep);
        s_.next_out = reinterpret_cast<uint8_t*>(out);
        s_.avail_out = std::min(out_left, kMaxStep);
        const size_t in_given = s_.avail_in, out_given = s_.avail_out;
        const lzma_ret r = lzma_code(&s_, LZMA_RUN);
        in += in_given - s_.avail_in;
        in_left -= in_given - s_.avail_in;
        out += out_given - s_.avail_out;
        out_left -= out_given - s_.avail_out;
        if (r == LZMA_STREAM_END) return CodecStep::kEnd;
        // No progress is not an error of the data: more input or room may come.
        return r == LZMA_OK || r == LZMA_BUF_ERROR ? CodecStep::kMore : CodecStep::kFailed;
    }

private:
    bool start() {
        if (header_[2] != kLzmaPropertiesLength || header_[3] != 0) return false;
        const unsigned char* props = header_ + 4;
        if (props[0] >= 9 * 5 * 5) return false;
        lzma_options_lzma options{};
        options.lc = props[0] % 9;
        options.lp = (props[0] / 9) % 5;
        options.pb = props[0] / 45;
        const uint32_t dictionary = props[1] | props[2] << 8 | props[3] << 16 | static_cast<uint32_t>(props[4]) << 24;
        options.dict_size = static_cast<uint32_t>(
            std::max<uint64_t>(LZMA_DICT_SIZE_MIN, std::min<uint64_t>(dictionary, kMaxHistory)));
        // The end is where the directory's size says, or an end marker
        // before it; a size of all ones means "unknown": the marker alone.
        options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
        options.ext_size_low = static_cast<uint32_t>(size_);
        options.ext_size_high = static_cast<uint32_t>(size_ >> 32);
        const lzma_filter filters[] = {{LZMA_FILTER_LZMA1EXT, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
        ready_ = lzma_raw_decoder(&s_, filters) == LZMA_OK;
        return ready_;
    }

    uint64_t size_;
    lzma_stream s_ = LZMA_STREAM_INIT;
    bool ready_ = false;
    unsigned char header_[kLzmaHeader] = {};
    size_t header_length_ = 0;
};

// --- Zstandard --------------------------------------------------------------

// Frames whose window is larger than this are refused rather than given
// the memory; writers size the window to the data, so members of the few
// megabytes a verifier reads stay well inside it.
constexpr int kZstdWindowLogMax = 23;

class ZstdCodec : public MemberCodec {
public:
    bool init() {
        d_ = ZSTD_createDCtx();
        return d_ && !ZSTD_isError(ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, kZstdWindowLogMax));
    }
    ~ZstdCodec() override { ZSTD_freeDCtx(d_); }
    CodecStep decode(const unsigned char*& in, size_t& in_left, char*& out, size_t& out_left) override {
        ZSTD_inBuffer source{in, in_left, 0};
        ZSTD_outBuffer sink{out, out_left, 0};
        const size_t r = ZSTD_decompressStream(d_, &sink, &source);
        in += source.pos;
        in_left -= source.pos;
        out += sink.pos;
        out_left -= sink.pos;
        if (ZSTD_isError(r)) return CodecStep::kFailed;
        // A finished frame may be followed by another one: the member ends
        // where its data does, and its size is checked there.
        return CodecStep::kMore;
    }

private:
    ZSTD_DCtx* d_ = nullptr;
};

template <typename Codec>
std::unique_ptr<MemberCodec> initialised(std::unique_ptr<Codec> codec) {
    if (!codec || !codec->init()) return nullptr;
    return codec;
}

}  // namespace

bool member_codec_known(uint16_t method) {
    return method == kZipMethodBzip2 || method == kZipMethodLzma || method == kZipMethodZstd;
}

std::unique_ptr<MemberCodec> make_member_codec(uint16_t method, uint64_t size) {
    switch (method) {
        case kZipMethodBzip2:
            return initialised(std::unique_ptr<Bzip2Codec>(new (std::nothrow) Bzip2Codec));
        case kZipMethodLzma:
            return std::unique_ptr<MemberCodec>(new (std::nothrow) LzmaCodec(size));
        case kZipMethodZstd:
            return initialised(std::unique_ptr<ZstdCodec>(new (std::nothrow) ZstdCodec));
        default:
            return nullptr;
    }
}

}  // namespace magpie::detail

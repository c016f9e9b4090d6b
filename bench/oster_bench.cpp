// Coders on 1 MiB: each of our Base64 and quoted-printable coders against
// the GMime call it is built on (or, for the QP encoder, the GMime encoder
// it replaces), in the same run. Compare the Wrap* and Gmime* rows of one
// kind, or read the "ratio" counter of the Pair* rows: our coder should
// cost at most 10% over the direct call.
#include <benchmark/benchmark.h>
#include <gmime/gmime.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "oster/coders.h"

namespace {

constexpr size_t MIB = 1 << 20;

std::string random_data() {
    std::mt19937 rng(7);
    std::string s(MIB, '\0');
    for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// Mostly printable text with line breaks, the usual QP payload.
std::string text_data() {
    static const char words[] = "the quick brown fox jumps over the lazy dog = 42; ";
    std::string s;
    s.reserve(MIB);
    while (s.size() < MIB) {
        s.append(words);
        if (s.size() % 7 == 0) s.push_back('\n');
    }
    s.resize(MIB);
    return s;
}

vorn::VornString_Base vs(const std::string& s) {
    return vorn::VornString_Base(s.data(), static_cast<int32_t>(s.size()));
}

template <class Coder>
void wrap(benchmark::State& state, const std::string& input) {
    vorn::VornString_Base in = vs(input);
    vorn::VornString_Base out;
    Coder coder;
    for (auto _ : state) {
        coder.convert(in, out);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(input.size()));
}

// Encoded forms made by our encoders, so both decoders read the same text.
std::string encoded(vorn::Converter&& enc, const std::string& raw) {
    vorn::VornString_Base out;
    enc.convert(vs(raw), out);
    return std::string(out.data(), static_cast<size_t>(out.length()));
}

const std::string& rnd() {
    static const std::string s = random_data();
    return s;
}
const std::string& txt() {
    static const std::string s = text_data();
    return s;
}
const std::string& b64text() {
    static const std::string s = encoded(vorn::Base64Encoder(), rnd());
    return s;
}
const std::string& qptext() {
    static const std::string s = encoded(vorn::QPEncoder(), txt());
    return s;
}
const std::string& qprandom() {
    static const std::string s = encoded(vorn::QPEncoder(), rnd());
    return s;
}

// The GMime calls, each with the fresh state a one-shot conversion starts
// from.
size_t gm_b64_encode(const unsigned char* in, size_t n, unsigned char* out) {
    int st = 0;
    guint32 save = 0;
    return g_mime_encoding_base64_encode_close(in, n, out, &st, &save);
}
size_t gm_b64_decode(const unsigned char* in, size_t n, unsigned char* out) {
    int st = 0;
    guint32 save = 0;
    return g_mime_encoding_base64_decode_step(in, n, out, &st, &save);
}
size_t gm_qp_encode(const unsigned char* in, size_t n, unsigned char* out) {
    int st = -1;
    guint32 save = 0;
    return g_mime_encoding_quoted_encode_close(in, n, out, &st, &save);
}
size_t gm_qp_decode(const unsigned char* in, size_t n, unsigned char* out) {
    int st = 0;
    guint32 save = 0;
    return g_mime_encoding_quoted_decode_step(in, n, out, &st, &save);
}

// The direct GMime call on input, with out_size bytes of room for the result.
template <size_t (*Gmime)(const unsigned char*, size_t, unsigned char*)>
void direct(benchmark::State& state, const std::string& in, size_t out_size) {
    std::vector<unsigned char> out(out_size);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            Gmime(reinterpret_cast<const unsigned char*>(in.data()), in.size(), out.data()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(in.size()));
}

void qp_gmime_encode(benchmark::State& state, const std::string& in) {
    direct<gm_qp_encode>(state, in, GMIME_QP_ENCODE_LEN(in.size()));
}
void qp_gmime_decode(benchmark::State& state, const std::string& in) {
    direct<gm_qp_decode>(state, in, in.size());
}

void WrapBase64Encode(benchmark::State& s) { wrap<vorn::Base64Encoder>(s, rnd()); }
void GmimeBase64Encode(benchmark::State& s) {
    direct<gm_b64_encode>(s, rnd(), GMIME_BASE64_ENCODE_LEN(rnd().size()));
}
void WrapBase64Decode(benchmark::State& s) { wrap<vorn::Base64Decoder>(s, b64text()); }
void GmimeBase64Decode(benchmark::State& s) {
    direct<gm_b64_decode>(s, b64text(), b64text().size());
}

void WrapQPEncodeText(benchmark::State& s) { wrap<vorn::QPEncoder>(s, txt()); }
void GmimeQPEncodeText(benchmark::State& s) { qp_gmime_encode(s, txt()); }
void WrapQPEncodeBinary(benchmark::State& s) { wrap<vorn::QPEncoder>(s, rnd()); }
void GmimeQPEncodeBinary(benchmark::State& s) { qp_gmime_encode(s, rnd()); }
void WrapQPDecodeText(benchmark::State& s) { wrap<vorn::QPDecoder>(s, qptext()); }
void GmimeQPDecodeText(benchmark::State& s) { qp_gmime_decode(s, qptext()); }
void WrapQPDecodeBinary(benchmark::State& s) { wrap<vorn::QPDecoder>(s, qprandom()); }
void GmimeQPDecodeBinary(benchmark::State& s) { qp_gmime_decode(s, qprandom()); }

// Paired runs: each iteration times the GMime call and our coder back to
// back on the same input buffer, so a busy machine slows both alike. The counter
// "ratio" is our time over GMime's (target: at most 1.10).
template <class Coder, class Gmime>
void paired(benchmark::State& state, const std::string& input, Gmime gmime) {
    using clock = std::chrono::steady_clock;
    vorn::VornString_Base in = vs(input);
    vorn::VornString_Base out;
    std::vector<unsigned char> buf(GMIME_QP_ENCODE_LEN(input.size()));
    Coder coder;
    double tg = 0, tw = 0;
    for (auto _ : state) {
        auto t0 = clock::now();
        benchmark::DoNotOptimize(
            gmime(reinterpret_cast<const unsigned char*>(in.data()), input.size(), buf.data()));
        auto t1 = clock::now();
        coder.convert(in, out);
        benchmark::DoNotOptimize(out.data());
        auto t2 = clock::now();
        tg += std::chrono::duration<double>(t1 - t0).count();
        tw += std::chrono::duration<double>(t2 - t1).count();
        state.SetIterationTime(std::chrono::duration<double>(t2 - t0).count());
    }
    state.counters["gmime_ms"] = 1e3 * tg / static_cast<double>(state.iterations());
    state.counters["ours_ms"] = 1e3 * tw / static_cast<double>(state.iterations());
    state.counters["ratio"] = tw / tg;
}

void PairBase64Encode(benchmark::State& s) { paired<vorn::Base64Encoder>(s, rnd(), gm_b64_encode); }
void PairBase64Decode(benchmark::State& s) {
    paired<vorn::Base64Decoder>(s, b64text(), gm_b64_decode);
}
void PairQPEncodeText(benchmark::State& s) { paired<vorn::QPEncoder>(s, txt(), gm_qp_encode); }
void PairQPEncodeBinary(benchmark::State& s) { paired<vorn::QPEncoder>(s, rnd(), gm_qp_encode); }
void PairQPDecodeText(benchmark::State& s) { paired<vorn::QPDecoder>(s, qptext(), gm_qp_decode); }
void PairQPDecodeBinary(benchmark::State& s) {
    paired<vorn::QPDecoder>(s, qprandom(), gm_qp_decode);
}

struct Init {
    Init() { g_mime_init(); }
} init;

}  // namespace

BENCHMARK(GmimeBase64Encode);
BENCHMARK(WrapBase64Encode);
BENCHMARK(GmimeBase64Decode);
BENCHMARK(WrapBase64Decode);
BENCHMARK(GmimeQPEncodeText);
BENCHMARK(WrapQPEncodeText);
BENCHMARK(GmimeQPEncodeBinary);
BENCHMARK(WrapQPEncodeBinary);
BENCHMARK(GmimeQPDecodeText);
BENCHMARK(WrapQPDecodeText);
BENCHMARK(GmimeQPDecodeBinary);
BENCHMARK(WrapQPDecodeBinary);

BENCHMARK(PairBase64Encode)->UseManualTime();
BENCHMARK(PairBase64Decode)->UseManualTime();
BENCHMARK(PairQPEncodeText)->UseManualTime();
BENCHMARK(PairQPEncodeBinary)->UseManualTime();
BENCHMARK(PairQPDecodeText)->UseManualTime();
BENCHMARK(PairQPDecodeBinary)->UseManualTime();

BENCHMARK_MAIN();

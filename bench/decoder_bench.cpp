// Package decoder on a 4 MiB package built in memory by the package writer, next to a bare MD5
// over the same bytes: the decoder's budget is that digest plus one CRC-32 pass.
//
// decoder_bench --package_out=FILE also writes the plain package to FILE, so that the same bytes
// can be timed with md5sum.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <fstream>
#include <string_view>

#include "programmer/sign.hpp"
#include "support/package_writer.hpp"

namespace {

using kvo::Bytes;

// The largest image the writer takes (just under 4 MiB) in an enveloped package.
const Bytes& package(std::uint8_t obj) {
  static const Bytes plain = [] {
    kvo::test::PackageSpec spec;
    spec.image = kvo::test::patternImage(kvo::KVOProgSign::PKKVO_MAX_IMAGE_SIZE - 16);
    return kvo::test::writePackage(spec).file;
  }();
  static const Bytes encrypted = [] {
    kvo::test::PackageSpec spec;
    spec.image = kvo::test::patternImage(kvo::KVOProgSign::PKKVO_MAX_IMAGE_SIZE - 16);
    spec.obj = kvo::KVOProgSign::PKKVO_OBJ_FORMAT_BIN | kvo::KVOProgSign::PKKVO_OBJ_FORMAT_AES_CTR;
    return kvo::test::writePackage(spec).file;
  }();
  return obj & kvo::KVOProgSign::PKKVO_OBJ_FORMAT_AES_CTR ? encrypted : plain;
}

void runDecoder(benchmark::State& state, std::uint8_t obj) {
  const Bytes& file = package(obj);
  const kvo::KVOProgMessageLanguage lang;
  for (auto _ : state) {
    kvo::KVODecoderResult result = kvo::KVOProgSign::decoder(file, lang);
    if (result.error != kvo::KVOProgSign::ERROR_OK) state.SkipWithError("package rejected");
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

// Digest and two CRC-32 passes (header, segment and payload).
void BM_DecoderPlain4MiB(benchmark::State& state) {
  runDecoder(state, kvo::KVOProgSign::PKKVO_OBJ_FORMAT_BIN);
}
// Digest and the header CRC only: the segment is encrypted.
void BM_DecoderEncrypted4MiB(benchmark::State& state) {
  runDecoder(state, kvo::KVOProgSign::PKKVO_OBJ_FORMAT_AES_CTR);
}

void BM_Md5Only4MiB(benchmark::State& state) {
  const Bytes& file = package(kvo::KVOProgSign::PKKVO_OBJ_FORMAT_BIN);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : state) {
    EVP_Digest(file.data(), file.size(), digest, &n, EVP_md5(), nullptr);
    benchmark::DoNotOptimize(digest);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file.size()));
}

BENCHMARK(BM_DecoderPlain4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecoderEncrypted4MiB)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Md5Only4MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  constexpr std::string_view OUT_FLAG = "--package_out=";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, OUT_FLAG.size()) != OUT_FLAG) continue;
    const Bytes& file = package(kvo::KVOProgSign::PKKVO_OBJ_FORMAT_BIN);
    std::ofstream(std::string(arg.substr(OUT_FLAG.size())), std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()),
               static_cast<std::streamsize>(file.size()));
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

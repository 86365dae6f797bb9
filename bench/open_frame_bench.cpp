// Opening a sealed 256 KiB picture chunk with open_frame (it fails under op and ctl, then opens and
// decodes under blob) against one bare XChaCha20-Poly1305 decryption of the same bytes under the blob
// key, so the figure is the price of trying the purposes in order: about 3 by design.
#include <sodium.h>

#include "ratio.h"
#include "sync/codec/crypto.h"
#include "sync/transport/frame_hooks.h"

namespace {

namespace crypto = qv::sync::crypto;
using qv::sync::engine::Msg;

constexpr std::string_view kAcc = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
constexpr std::string_view kFrom = "01BX5ZZKBKACTAV9WEVGEMMVRZ";
constexpr std::string_view kTo = "01HZY3M7Q8R9S0T1V2W3X4Y5Z6";
constexpr int kOpenFrameRounds = 20;

void BM_open_frame_blob(benchmark::State& state) {
  crypto::Key32 k_acc;
  for (size_t i = 0; i < k_acc.size(); ++i) k_acc[i] = static_cast<uint8_t>(i * 7 + 1);
  Msg chunk{Msg::BlobChunk{"01J00000000000000000000IMG", "01J00000000000000000000TRN", 4, false,
                           qv::sync::engine::Bytes(262144, 0x5A)}};
  const crypto::SealHeader header{kAcc, kFrom, kTo, qv::sync::KeyKind::Blob};
  const std::vector<uint8_t> sealed = crypto::seal(k_acc, header, chunk);
  const std::vector<uint8_t> aad = crypto::frame_aad(header);
  const crypto::Key32 blob_key = crypto::derive_key(k_acc, qv::sync::KeyKind::Blob);
  std::vector<uint8_t> plain(sealed.size() - crypto::kSealedMinBytes);

  qv::bench::RatioTimer timer;
  for (auto _ : state) {
    for (int round = 0; round < kOpenFrameRounds; ++round) {
      timer.subject([&] {
        auto opened = qv::sync::transport::open_frame(kAcc, k_acc, kFrom, kTo, sealed);
        if (!std::holds_alternative<qv::sync::transport::OpenedFrame::Message>(opened.kind))
          state.SkipWithError("the chunk did not open");
        benchmark::DoNotOptimize(opened);
      });
      timer.reference([&] {
        unsigned long long written = 0;
        int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &written, nullptr,
                                                            sealed.data() + crypto::kNonceBytes,
                                                            sealed.size() - crypto::kNonceBytes, aad.data(),
                                                            aad.size(), sealed.data(), blob_key.data());
        benchmark::DoNotOptimize(rc);
        benchmark::DoNotOptimize(plain.data());
      });
    }
  }
  timer.report(state);
  const double subject_s = state.counters["subject_s"];
  state.counters["MB_per_s"] =
      subject_s > 0 ? sealed.size() * kOpenFrameRounds * static_cast<double>(state.iterations()) / subject_s / 1e6 : 0;
}
BENCHMARK(BM_open_frame_blob)->Name("open_frame_blob")->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace

// The error frame's price: a method that succeeds should cost about what a plain call costs; a failure pays
// for making, throwing, catching and setting an error object.
#include <benchmark/benchmark.h>

#include "common/KelError.h"

namespace {

constexpr GUID kClass = kel::MakeGuid("{DABD6004-1998-11D1-B9E5-00805FCD9693}");
constexpr GUID kItf = kel::MakeGuid("{DABD0003-1998-11D1-B9E5-00805FCD9693}");

[[gnu::noinline]] HRESULT PlainGetValue(LONG* plValue) {
  if (!plValue) return E_POINTER;
  *plValue = 42;
  return S_OK;
}

[[gnu::noinline]] HRESULT FramedGetValue(LONG* plValue) {
  kel::KelErrorContext ctx(kClass, kItf, u"get_Value");
  return kel::KelMethod(ctx, [&] {
    KEL_CHECK_POINTER(ctx, plValue);
    *plValue = 42;
    return S_OK;
  });
}

[[gnu::noinline]] HRESULT FramedCaller(LONG* plValue) {
  kel::KelErrorContext ctx(kClass, kItf, u"Refresh");
  return kel::KelMethod(ctx, [&] { return kel::KelCheckResult(ctx, FramedGetValue(plValue), u"Call get_Value"); });
}

void BM_PlainCall(benchmark::State& state) {
  LONG value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(PlainGetValue(&value));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_PlainCall);

void BM_MethodFrameSuccess(benchmark::State& state) {
  LONG value = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(FramedGetValue(&value));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_MethodFrameSuccess);

// Raise a pointer check, catch it in the frame and set the error object on the thread; the client then
// takes it off the thread, as a caller reading the error would.
void BM_RaiseCatchSetErrorObject(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(FramedGetValue(nullptr));
    kel::ComPtr<IErrorInfo> error;
    GetErrorInfo(0, error.Put());
    benchmark::DoNotOptimize(error.get());
  }
}
BENCHMARK(BM_RaiseCatchSetErrorObject);

// The same failure passed through one caller that chains it (two entries).
void BM_RaiseAndChainThroughACaller(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(FramedCaller(nullptr));
    kel::ComPtr<IErrorInfo> error;
    GetErrorInfo(0, error.Put());
    benchmark::DoNotOptimize(error.get());
  }
}
BENCHMARK(BM_RaiseAndChainThroughACaller);

}  // namespace

BENCHMARK_MAIN();

// Speed of trimming and of the rewrite of a configuration text, in bytes per
// second of input, through the functions a save calls.
#include <benchmark/benchmark.h>

#include <string>

#include "util/base/string_map.h"
#include "util/base/text.h"
#include "util/config/rewrite.h"

namespace {

// Lines like the ones of a real file: settings, with a comment every 100
// lines and a blank line every 250.
std::string GeneratedText(int lines, const char* lineEnd) {
    std::string text;
    for (int i = 0; i < lines; ++i) {
        if (i % 100 == 0)
            text.append("# section ").append(std::to_string(i)).append(lineEnd);
        if (i % 250 == 0)
            text.append(lineEnd);
        std::string number = std::to_string(i);
        text.append("k").append(number).append("=value-").append(number).append("-abcdefghijklmnop").append(lineEnd);
    }
    return text;
}

void BM_Trim(benchmark::State& state, const std::string& text) {
    for (auto _ : state)
        benchmark::DoNotOptimize(mevo::Trim(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK_CAPTURE(BM_Trim, plain, std::string("k12345=value-12345-abcdefghijklmnop"));
BENCHMARK_CAPTURE(BM_Trim, multi_byte_space, std::string("\xE3\x80\x80 \t k12345=value \r\xC2\xA0\xE2\x80\xAF"));

// Arguments: lines, line end (0: LF, 1: CR LF), updates. The updated keys
// are spread over the file, and one more key is new.
mevo::StringMap Updates(const benchmark::State& state) {
    mevo::StringMap updates;
    std::int64_t lines = state.range(0);
    for (std::int64_t i = 0; i < state.range(2); ++i)
        static_cast<void>(updates.TrySet(
            std::string("k").append(std::to_string(i * lines / state.range(2) + lines / 2 / state.range(2))), "new"));
    static_cast<void>(updates.TrySet("appended", "1"));
    return updates;
}

// The rewrite as a save runs it: the pieces handed on as they come, here
// only counted, as the save gathers them for its writes.
void BM_RewriteConf(benchmark::State& state) {
    std::string text = GeneratedText(static_cast<int>(state.range(0)), state.range(1) ? "\r\n" : "\n");
    mevo::StringMap updates = Updates(state);
    std::size_t pieces = 0;
    for (auto _ : state) {
        auto rewritten = mevo::RewriteConf(
            text, updates, [&](std::string_view) { ++pieces; }, [](std::string_view) {});
        benchmark::DoNotOptimize(rewritten);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["pieces"] = benchmark::Counter(static_cast<double>(pieces), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RewriteConf)
    ->ArgNames({"lines", "crlf", "updates"})
    ->Args({1000, 0, 1})
    ->Args({1000000, 0, 1})
    ->Args({1000000, 1, 1})
    ->Args({1000000, 0, 8})
    ->Args({1000000, 0, 1000})
    ->Unit(benchmark::kMillisecond);

// The walk that finds a text's invalid lines again after a save: its cost
// where the first line is invalid, so that the whole text is walked again.
void BM_ForEachInvalidLine(benchmark::State& state) {
    std::string text = "invalid\n" + GeneratedText(static_cast<int>(state.range(0)), "\n");
    std::size_t invalid = 0;
    for (auto _ : state)
        mevo::ForEachInvalidLine(text, [&](std::string_view) { ++invalid; });
    benchmark::DoNotOptimize(invalid);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ForEachInvalidLine)->ArgName("lines")->Arg(1000)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

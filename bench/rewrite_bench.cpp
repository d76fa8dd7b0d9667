// Speed of trimming and of the rewrite of a configuration text, in bytes per
// second of input.
#include <benchmark/benchmark.h>

#include <string>

#include "util/config/rewrite.h"
#include "util/text.h"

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

void BM_Trim(benchmark::State& state, std::string text) {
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
        updates.Set(std::string("k").append(std::to_string(i * lines / state.range(2) + lines / 2 / state.range(2))), "new");
    updates.Set("appended", "1");
    return updates;
}

std::string Text(const benchmark::State& state) {
    return GeneratedText(static_cast<int>(state.range(0)), state.range(1) ? "\r\n" : "\n");
}

// The whole text at once, as the tests use it.
void BM_RewriteConf(benchmark::State& state) {
    std::string text = Text(state);
    mevo::StringMap updates = Updates(state);
    for (auto _ : state) {
        mevo::Rewrite rewrite = mevo::RewriteConf(text, updates);
        benchmark::DoNotOptimize(rewrite.text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RewriteConf)
    ->ArgNames({"lines", "crlf", "updates"})
    ->Args({1000, 0, 1})
    ->Args({100000, 0, 1})
    ->Args({100000, 1, 1})
    ->Unit(benchmark::kMillisecond);

// As a save runs it: the text in 256 KiB chunks, the output in a buffer that
// is emptied whenever it has been written.
void BM_RewriteChunked(benchmark::State& state) {
    constexpr std::size_t kChunk = 256 * 1024;
    std::string text = Text(state);
    mevo::StringMap updates = Updates(state);
    std::string out;
    out.reserve(2 * kChunk);
    for (auto _ : state) {
        mevo::ConfRewriter rewriter(updates);
        for (std::size_t at = 0; at < text.size(); at += kChunk) {
            rewriter.Feed(std::string_view(text).substr(at, kChunk), out);
            if (out.size() >= kChunk)
                out.clear();
        }
        rewriter.Finish(out);
        benchmark::DoNotOptimize(out.data());
        out.clear();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RewriteChunked)
    ->ArgNames({"lines", "crlf", "updates"})
    ->Args({1000000, 0, 1})
    ->Args({1000000, 1, 1})
    ->Args({1000000, 0, 8})
    ->Args({1000000, 0, 1000})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

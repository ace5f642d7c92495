// The inputs of both benchmarks: the first blocks of each real file of the
// corpus that bench/corpus.sh assembles, and the generated makeBlock kinds.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "st4.h"
#include "data.h"

// The blocks of one input, laid end to end in data.
struct Sample {
  std::string name;
  Bytes data;
  std::vector<std::uint32_t> sizes;
};

// What a benchmark is handed: made samples come into being on first call.
using SampleOf = std::function<const Sample&()>;

// 8 MiB of each file: enough blocks to even out one odd block, few enough
// that a run over the corpus takes minutes.
constexpr std::size_t corpusBlocks = 4;

const std::pair<Kind, const char*> kinds[] = {
    {Kind::text, "text"}, {Kind::binary, "binary"}, {Kind::runs, "runs"}, {Kind::random, "random"}};

// The corpus directory: --corpus=DIR, which is taken out of argv before
// Google Benchmark sees it, else $ST4_CORPUS, else bench/corpus of the source
// tree.
inline std::string corpusDir(int& argc, char** argv) {
  std::string dir;
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--corpus=", 9) == 0) dir = argv[i] + 9;
    else argv[kept++] = argv[i];
  }
  argc = kept;
  if (dir.empty())
    if (const char* env = std::getenv("ST4_CORPUS")) dir = env;
  return dir.empty() ? std::string(ST4_SOURCE_DIR "/bench/corpus") : dir;
}

// The regular files of dir in name order, each cut to its first corpusBlocks
// whole blocks; a file shorter than a block is one block, and files too short
// to be sorted are left out. Empty when dir cannot be read.
inline std::vector<Sample> loadCorpus(const std::string& dir) {
  std::error_code error;
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error))
    if (entry.is_regular_file()) paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());
  std::vector<Sample> samples;
  for (const auto& path : paths) {
    std::ifstream in(path, std::ios::binary);
    Bytes data(corpusBlocks * ST4_BLOCK_SIZE);
    in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(data.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    if (got < ST4_MIN_BLOCK) continue;
    Sample s{path.filename().string(), {}, {}};
    if (got < ST4_BLOCK_SIZE) {
      s.sizes.push_back(static_cast<std::uint32_t>(got));
    } else {
      s.sizes.assign(got / ST4_BLOCK_SIZE, ST4_BLOCK_SIZE);
    }
    data.resize(s.sizes.size() * s.sizes.front());
    s.data = std::move(data);
    samples.push_back(std::move(s));
  }
  return samples;
}

// Each block of each file as an input of its own, named FILE/K, K from 0:
// a file's figure is its blocks' average, which hides one slow block.
inline std::vector<Sample> splitBlocks(const std::vector<Sample>& corpus) {
  std::vector<Sample> blocks;
  for (const Sample& s : corpus) {
    auto at = s.data.begin();
    for (std::size_t k = 0; k < s.sizes.size(); ++k) {
      const std::uint32_t n = s.sizes[k];
      blocks.push_back({s.name + "/" + std::to_string(k), Bytes(at, at + n), {n}});
      at += n;
    }
  }
  return blocks;
}

// blocks 2 MiB blocks of a kind, seed 1, made on first use so that a
// filtered run does not pay for the others. The reference stays valid.
inline const Sample& made(Kind kind, const char* name, std::size_t blocks) {
  static std::map<std::pair<Kind, std::size_t>, Sample> cache;
  auto [it, fresh] = cache.try_emplace({kind, blocks});
  if (fresh)
    it->second = {name, makeBlock(kind, blocks * ST4_BLOCK_SIZE, 1),
                  std::vector<std::uint32_t>(blocks, ST4_BLOCK_SIZE)};
  return it->second;
}

// Without files the table of real files is one entry that says how to make
// them: benchmark output goes to stdout, and stderr is usually discarded.
inline void registerMissingCorpus(const std::string& prefix, const std::string& dir) {
  const std::string why = "no corpus in " + dir + ": make it with bench/corpus.sh " + dir +
                          ", or name one with ST4_CORPUS=DIR or --corpus=DIR";
  benchmark::RegisterBenchmark((prefix + "/file/none").c_str(),
                               [why](benchmark::State& state) { state.SkipWithError(why.c_str()); });
}

using BenchFunction = void (*)(benchmark::State&, const SampleOf&);

// Registers prefix/file/NAME for each file of the corpus, prefix/block/NAME
// for each of blocks (splitBlocks of the corpus) and then prefix/kind/KIND
// for each made kind (one block each), for every entry. The samples must
// outlive the run.
inline void registerTables(const std::string& dir, const std::vector<Sample>& corpus,
                           const std::vector<Sample>& blocks,
                           std::initializer_list<std::pair<const char*, BenchFunction>> entries) {
  if (corpus.empty()) registerMissingCorpus(entries.begin()->first, dir);
  const std::pair<const char*, const std::vector<Sample>*> tables[] = {{"/file/", &corpus},
                                                                        {"/block/", &blocks}};
  for (const auto& [prefix, function] : entries)
    for (const auto& [table, samples] : tables)
      for (const Sample& s : *samples) {
        const SampleOf of = [&s]() -> const Sample& { return s; };
        benchmark::RegisterBenchmark((std::string(prefix) + table + s.name).c_str(), function, of)
            ->Unit(benchmark::kMillisecond);
      }
  for (const auto& [kind, name] : kinds)
    for (const auto& [prefix, function] : entries) {
      const SampleOf of = [k = kind, n = name]() -> const Sample& { return made(k, n, 1); };
      benchmark::RegisterBenchmark((std::string(prefix) + "/kind/" + name).c_str(), function, of)
          ->Unit(benchmark::kMillisecond);
    }
}

// Data helpers shared by the tests, the fuzz targets and the benchmarks: byte
// strings and deterministic blocks with the statistics of kinds of file.
#pragma once

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

#ifndef __has_feature
#define __has_feature(feature) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
constexpr bool underAddressSanitizer = true;
#else
constexpr bool underAddressSanitizer = false;
#endif
#if defined(__SANITIZE_THREAD__) || __has_feature(thread_sanitizer)
constexpr bool underThreadSanitizer = true;
#else
constexpr bool underThreadSanitizer = false;
#endif

inline bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

inline Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The first n bytes of data, or all of it when it is shorter.
inline Bytes prefix(const Bytes& data, std::size_t n) {
  return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(n, data.size())));
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

enum class Kind { text, binary, runs, random };

// Deterministic data with the statistics of a kind of file, so that tests and
// benchmarks see the same blocks on every machine.
inline Bytes makeBlock(Kind kind, std::size_t size, std::uint32_t seed) {
  std::mt19937 gen(seed);
  Bytes block;
  block.reserve(size + 64);
  switch (kind) {
    case Kind::text: {
      static const char* const words[] = {
          "the", "of", "and", "to", "in", "a", "is", "that", "for", "it", "as", "was",
          "with", "be", "by", "on", "not", "he", "this", "are", "or", "his", "from",
          "at", "which", "but", "have", "an", "had", "they", "you", "were", "their",
          "one", "all", "we", "can", "her", "has", "there", "been", "if", "more",
          "when", "will", "would", "who", "so", "no", "transform", "block", "context",
          "stream", "sorted", "order", "byte", "Mellick", "Torvane", "compression"};
      std::geometric_distribution<int> pick(0.08);
      std::uniform_int_distribution<int> punct(0, 30);
      while (block.size() < size) {
        const std::string word = words[pick(gen) % std::size(words)];
        block.insert(block.end(), word.begin(), word.end());
        const int p = punct(gen);
        if (p == 0) block.push_back('.'), block.push_back('\n');
        else if (p == 1) block.push_back(',');
        block.push_back(' ');
        if (p == 2) block.push_back(static_cast<std::uint8_t>('0' + gen() % 10));
      }
      break;
    }
    case Kind::binary: {
      // Records of small integers, little-endian words, zero padding and a
      // few opcode-like byte patterns, as in executables and data tables.
      std::uniform_int_distribution<int> what(0, 9);
      std::geometric_distribution<int> small(0.05);
      while (block.size() < size) {
        const int w = what(gen);
        const std::uint32_t v = w < 4 ? static_cast<std::uint32_t>(small(gen)) : static_cast<std::uint32_t>(gen());
        if (w < 6) {
          for (int b = 0; b < 4; ++b) block.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        } else if (w < 8) {
          block.insert(block.end(), {0x48, 0x89, static_cast<std::uint8_t>(0xC0 + v % 64)});
        } else if (w == 8) {
          block.insert(block.end(), v % 16, 0);
        } else {
          block.push_back(static_cast<std::uint8_t>(v));
        }
      }
      break;
    }
    case Kind::runs: {
      std::geometric_distribution<int> length(0.01);
      while (block.size() < size) {
        const auto value = static_cast<std::uint8_t>("aab\0\xff"[gen() % 5]);
        block.insert(block.end(), static_cast<std::size_t>(length(gen)) + 1, value);
      }
      break;
    }
    case Kind::random:
      while (block.size() < size) block.push_back(static_cast<std::uint8_t>(gen()));
      break;
  }
  block.resize(size);
  return block;
}

// The number of distinct contexts (the four bytes before each byte, taken
// cyclically) of the block data[at..at+n-1], as mellick reports it.
inline std::size_t distinctContexts(const Bytes& data, std::size_t at, std::size_t n) {
  std::vector<std::uint32_t> words(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t back = 1; back <= 4; ++back)
      words[i] = words[i] << 8 | data[at + (i + 4 * n - back) % n];
  std::sort(words.begin(), words.end());
  return static_cast<std::size_t>(std::unique(words.begin(), words.end()) - words.begin());
}

inline Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFile(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}


// The block sizes of the transformed stream: the one place they are set, for
// the cores, the library and, through static_asserts, the public header.
#pragma once

#include <cstddef>

namespace st4 {

// The longest block (2 MiB).
constexpr std::size_t blockSize = std::size_t{1} << 21;
// Bytes of a sorted block's tail: its last four bytes, as they stand.
constexpr std::size_t tailLength = 4;
// The shortest block that is sorted; a shorter final block goes out raw.
constexpr std::size_t minSortedBlock = 5;

}  // namespace st4

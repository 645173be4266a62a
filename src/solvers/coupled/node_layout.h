// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>

// The unknowns of one mesh node and the shape of the Newton systems built on them, fixed at
// compile time. Node vector i holds N unknowns at [N i, N i + N): the vacuum level E0, the
// electron and hole quasi-Fermi levels Efn, Efp and, for N = 4, a mobile ion density. Block row i
// holds the N equations of node i in the same order (Poisson, electron continuity, hole
// continuity, ion continuity); blocks are N x N row-major, entry (r, c) at N r + c, block i at
// [N^2 i, N^2 i + N^2).
//
// The transport pattern: which entries of the coupling blocks L_i (to node i-1) and U_i (to node
// i+1) the discretised fluxes can make nonzero. Poisson's row sees the neighbours' E0 only, and
// each continuity row its own carrier's unknown and E0 of the neighbours (the Scharfetter-Gummel
// flux between two nodes depends on the potential step and on that carrier at both ends):
//   N = 3: [x 0 0]      N = 4: [x 0 0 0]
//          [x x 0]             [x x 0 0]
//          [x 0 x]             [x 0 x 0]
//                              [x 0 0 x]

namespace pvstack {

template <int N>
struct NodeLayout {
  static_assert(N == 3 || N == 4, "nodes carry E0, Efn, Efp and at most one ion density");
  static constexpr int kUnknowns = N;
  static constexpr int kBlock = N * N;
  static constexpr int kE0 = 0;
  static constexpr int kEfn = 1;
  static constexpr int kEfp = 2;
  // The ion density's place in the node vector, -1 where nodes carry none.
  static constexpr int kIon = N > 3 ? 3 : -1;

  // Entry (r, c) of a coupling block may be nonzero: column E0, or the row's own unknown.
  static constexpr std::array<bool, N* N> kTransportPattern = [] {
    std::array<bool, N * N> pattern{};
    for (int r = 0; r < N; ++r) {
      for (int c = 0; c < N; ++c) pattern[static_cast<std::size_t>(N * r + c)] = c == kE0 || c == r;
    }
    return pattern;
  }();
  // Number of pattern entries in a coupling block (2N - 1).
  static constexpr int kPatternCount = 2 * N - 1;
};

using Layout3 = NodeLayout<3>;

}  // namespace pvstack

// SPDX-License-Identifier: MIT
#include "results/names.h"

#include <gtest/gtest.h>

#include <ostream>

namespace pvstack {
namespace {

struct FolderCase {
  const char* ambient;
  const char* device;
  const char* folder;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.ambient << " + " << c.device; }

class OutputFolderName : public ::testing::TestWithParam<FolderCase> {};

TEST_P(OutputFolderName, ErasesFirstExtensionAndReplacesSeparators) {
  const FolderCase& c = GetParam();
  EXPECT_EQ(outputFolderName(c.ambient, c.device), c.folder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFolderName,
    ::testing::Values(FolderCase{"sun.amb", "cells\\cell1.dev", "output/sun_cells_cell1"},
                      // only the first ".amb" goes; the second one's full stop becomes "_"
                      FolderCase{"runs.amb/sun.amb", "c.dev", "output/runs/sun_amb_c"},
                      FolderCase{"SUN.AMB", "C.DEV", "output/SUN_AMB_C_DEV"},
                      FolderCase{"c:\\x.amb", "d.dev.dev", "output/c__x_d_dev"},
                      // parent-folder steps lose their full stops: the folder stays below output
                      FolderCase{"../a.amb", "./b.dev", "output/__/a__/b"}));

}  // namespace
}  // namespace pvstack

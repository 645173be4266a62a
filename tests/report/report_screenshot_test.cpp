// SPDX-License-Identifier: MIT
// report.html as a person sees it: headless Chromium renders the page to a PNG file, and the
// picture must show the figures (not a blank page) at the window's size.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <vector>

#include "report/report.h"
#include "report_run.h"

namespace pvstack::report {
namespace {

using pvstack::testing::onPath;
using pvstack::testing::runPvstack;
using pvstack::testing::ScratchDir;
using pvstack::testing::shellQuote;

constexpr int kWindowWidth = 1200;
constexpr int kWindowHeight = 2000;

struct Picture {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;  // 3 bytes per pixel, row by row
};

bool readPng(const std::filesystem::path& path, Picture& picture) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  image.format = PNG_FORMAT_RGB;
  picture.width = static_cast<int>(image.width);
  picture.height = static_cast<int>(image.height);
  picture.rgb.resize(PNG_IMAGE_SIZE(image));
  return png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr) != 0;
}

// Share of pixels that are not (almost) white, and count of pixels of the light J-V curve's red
// (#d62728) and the conduction band's blue (#1f77b4), with room for anti-aliasing.
struct Census {
  double inked = 0.0;
  int curveRed = 0, bandBlue = 0;
};

Census census(const Picture& p) {
  Census c;
  long inked = 0;
  for (std::size_t i = 0; i + 2 < p.rgb.size(); i += 3) {
    const int r = p.rgb[i], g = p.rgb[i + 1], b = p.rgb[i + 2];
    if (r < 235 || g < 235 || b < 235) ++inked;
    if (r > 180 && g < 80 && b < 80) ++c.curveRed;
    if (r < 70 && g > 90 && g < 150 && b > 150) ++c.bandBlue;
  }
  c.inked = static_cast<double>(inked) / (static_cast<double>(p.rgb.size()) / 3);
  return c;
}

std::optional<std::string> chromium() {
  for (const char* name : {"chromium", "chromium-browser"}) {
    if (auto path = onPath(name)) return path;
  }
  return std::nullopt;
}

TEST(ReportScreenshot, ChromiumShowsTheFiguresAtTheWindowSize) {
  const auto browser = chromium();
  if (!browser) GTEST_SKIP() << "Chromium is not installed here (Debian: chromium)";
  if (!onPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed here (Debian: gnuplot-nox)";
  ScratchDir dir("report-screenshot");
  pvstack::testing::writeLightRunInputs(dir.path());
  const auto run = runPvstack(dir.path(), {"--plot", "--profiles", "mpp", "light.amb", "pn.dev"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  const auto page = dir.path() / "output" / "light_pn" / kReportFileName;
  const auto shot = dir.path() / "report.png";
  // As root Chromium needs --no-sandbox; the background services would only try the network.
  std::string command = "timeout 120 " + shellQuote(*browser);
  command +=
      " --headless --no-sandbox --disable-gpu --disable-quic --no-first-run"
      " --disable-background-networking --disable-component-update --disable-sync"
      " --hide-scrollbars --user-data-dir=";
  command += shellQuote((dir.path() / "chromium-profile").string());
  // Appended piece by piece: GCC 12 warns falsely on "literal" + std::string&&.
  command += " --window-size=";
  command += std::to_string(kWindowWidth);
  command += ",";
  command += std::to_string(kWindowHeight);
  command += " --screenshot=";
  command += shellQuote(shot.string());
  command += " ";
  command += shellQuote("file://" + page.string());
  command += " >";
  command += shellQuote((dir.path() / "chromium.log").string());
  command += " 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0)
      << pvstack::testing::readText(dir.path() / "chromium.log");

  Picture picture;
  ASSERT_TRUE(readPng(shot, picture)) << shot;
  EXPECT_EQ(picture.width, kWindowWidth);
  EXPECT_EQ(picture.height, kWindowHeight);
  const Census c = census(picture);
  // A page of text alone inks a few per cent; tables, axes and curves more. A blank or broken
  // page inks almost nothing.
  EXPECT_GT(c.inked, 0.03) << "the page looks blank";
  // The curves themselves: the light J-V curve and the band diagram's conduction band.
  EXPECT_GT(c.curveRed, 200) << "no J-V curve visible";
  EXPECT_GT(c.bandBlue, 200) << "no band diagram visible";
}

}  // namespace
}  // namespace pvstack::report
